// The function length check (scripts/checks.d/function-length.sh) on a tree
// of the test's own: a function is counted from its name to its closing
// brace whatever braces its comments, literals, initializers and lambdas
// hold; classes, namespaces and linkage blocks hold functions, data tables
// are none; tests/, the build folders and the skin's image tool are left out.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// n lines of body: together with the name's and the closing brace's line,
// a function of n + 2 lines.
std::string body(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "    step(" + std::to_string(i) + ");\n";
    return out;
}

class FunctionLength : public ::testing::Test {
protected:
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((tree.path() / rel).parent_path());
        std::ofstream(tree.path() / rel) << text;
    }

    platform::RunResult check() {
        platform::SpawnOptions o;
        o.extraEnv = {"SOURCE_ROOT=" + tree.path().string()};
        return platform::runProcess({"bash", std::string(QUON_SOURCE_DIR) + "/scripts/checks.d/function-length.sh"},
                                    60s, o);
    }

    TempDir tree;
};

TEST_F(FunctionLength, CountsEachFunctionFromItsNameToItsClosingBrace) {
    // Each function is 81 lines long, written so that a brace of a comment,
    // a literal, an initializer or a lambda would end or split it early.
    struct Case {
        const char* name;  // as printed
        std::string text;
    } cases[] = {
        {"plain", "int plain() {\n" + body(79) + "}\n"},
        {"Holder::member",
         "namespace a {\nstruct Base {};\nclass Holder : public Base {\npublic:\n    void member() const {\n" + body(79) +
             "    }\n};\n}  // namespace a\n"},
        {"Holder::Holder",
         "Holder::Holder(int n)\n    : first_(n), second_{n, 2}, third_{} {\n" + body(78) + "}\n"},
        {"literals",
         "void literals() {\n    const char* a = \"}\";  // }\n    char b = '}';\n    /* } */\n"
         "    auto c = R\"x(}\n}\n)x\";\n    int d = 1'000;\n" +
             body(72) + "}\n"},
        {"lambdas", "void lambdas() {\n    auto f = [](int x) {\n        return x;\n    };\n    struct Local { int n; };\n" +
                        body(75) + "}\n"},
        {"linked", "extern \"C\" {\nint linked(void)\n{\n" + body(78) + "}\n}\n"},
        {"Outer::run", "template <typename T>\nauto Outer<T>::run(int n) noexcept(true) -> int {\n" + body(79) + "}\n"},
        {"Call::operator()", "int Call::operator()(int n) const {\n" + body(79) + "}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("common/Long.cpp", c.text);
        auto r = check();
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("1 over 80 lines"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("81 lines  ") + c.name + "  common/Long.cpp:"), std::string::npos) << r.out;
    }
    // 80 lines pass.
    write("common/Long.cpp", "int plain() {\n" + body(78) + "}\n");
    auto r = check();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("80 lines  plain  common/Long.cpp:1"), std::string::npos) << r.out;
}

TEST_F(FunctionLength, LeavesDataTestsBuildsAndTheImageToolOutAndPrintsTheFiveLongest) {
    std::string table = "const int kTable[] = {\n";
    for (int i = 0; i < 100; ++i) table += "    " + std::to_string(i) + ",\n";
    table += "};\nenum class Kind {\n" + body(0);
    for (int i = 0; i < 100; ++i) table += "    k" + std::to_string(i) + ",\n";
    table += "};\n";
    write("common/Tables.cpp", table);
    write("tests/common/LongTest.cpp", "void longTest() {\n" + body(200) + "}\n");
    write("setup/skin/tools/make.cpp", "int main() {\n" + body(200) + "}\n");
    write("build-asan/generated/Table.cpp", "void generated() {\n" + body(200) + "}\n");
    std::string six;
    for (int i = 1; i <= 6; ++i) six += "void f" + std::to_string(i) + "() {\n" + body(70 + i) + "}\n";
    write("service/Six.cpp", six);
    auto r = check();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("6 functions"), std::string::npos) << r.out;
    for (int i = 2; i <= 6; ++i)
        EXPECT_NE(r.out.find(std::to_string(72 + i) + " lines  f" + std::to_string(i)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" f1 "), std::string::npos) << r.out;
}

}  // namespace
