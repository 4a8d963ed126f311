// The shape of the setup programs' code: no function body in setup/ longer
// than 60 lines (the stand-in picture tool aside), as function_length.awk
// finds them.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_support/TempDir.h"

namespace {
// What a shell command prints on standard output.
std::string outputOf(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}
}  // namespace

TEST(SetupShape, NoFunctionInTheSetupProgramsIsLongerThanSixtyLines) {
    const std::string source = QUON_SOURCE_DIR;
    const std::string command = "find '" + source + "/setup' \\( -name '*.cpp' -o -name '*.h' \\) -not -path '*/skin/tools/*' " +
                                "| sort | xargs awk -v LIMIT=60 -f '" + source +
                                "/tests/setup/common/function_length.awk' 2>&1; echo \"status $?\"";
    const std::string out = outputOf(command);
    EXPECT_EQ(out, "status 0\n") << "functions over 60 lines:\n" << out;
}

// The checker itself finds a long body and passes a short one.
TEST(SetupShape, TheCheckerFindsALongFunction) {
    const std::string source = QUON_SOURCE_DIR;
    TempDir dir;
    const std::string file = (dir.path() / "long_function.cpp").string();
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("namespace a {\nint shortOne() {\n    return 1;\n}\nvoid longOne(int x) {\n", f);
    for (int i = 0; i < 61; ++i) std::fputs("    x += 1;  // }\n", f);
    std::fputs("}\nconst int table[] = {\n1,\n};\n}  // namespace a\n", f);
    std::fclose(f);
    const std::string command = "awk -v LIMIT=60 -f '" + source + "/tests/setup/common/function_length.awk' '" + file + "'";
    const std::string out = outputOf(command);
    EXPECT_EQ(out, file + ":5: void longOne (63 lines)\n");
}
