// The peer agent's "-p" argument table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peeragent/AgentArgs.h"

namespace {

// One row of the table: the arguments given to parseAgentArgs and the port text it must produce.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    const char* port;  // null: an error is expected
};

// The rows set the rules. A missing or trailing "-p" keeps 8400 or the earlier value. Leading
// blanks and a sign are skipped and only the leading digits count, within the int range. A later
// "-p" wins, and one bad value fails the whole parse.
TEST(AgentArgs, PortTable) {
    const ArgsCase cases[] = {
        {"none", {}, "8400"},
        {"first argument", {"-p", "8401"}, "8401"},
        {"-p last", {"-p"}, "8400"},
        {"-p last after a value", {"-p", "8401", "-p"}, "8401"},
        {"digits then letters", {"-p", "8401abc"}, "8401"},
        {"leading blanks and sign", {"-p", "  +8402"}, "8402"},
        {"later -p wins", {"-p", "8401", "-p", "8402"}, "8402"},
        {"value is not taken as a flag", {"-p", "-p", "x"}, nullptr},
        {"other arguments ignored", {"-x", "1", "-p", "9000", "y"}, "9000"},
        {"int range top", {"-p", "2147483647"}, "2147483647"},
        {"no digits", {"-p", "x"}, nullptr},
        {"empty value", {"-p", ""}, nullptr},
        {"sign only", {"-p", "-"}, nullptr},
        {"above the int range", {"-p", "2147483648"}, nullptr},
        {"below the int range", {"-p", "-2147483649"}, nullptr},
        {"bad value after a good one", {"-p", "8401", "-p", "abc"}, nullptr},
    };
    for (const auto& c : cases) {
        // All rows share one test, so the row's name is attached to any failure raised inside the
        // loop.
        SCOPED_TRACE(c.name);
        AgentArgs got = parseAgentArgs(c.args);
        if (c.port) {
            EXPECT_FALSE(got.error.has_value());
            // The port is checked as normalised text: "  +8402" must come back as "8402".
            EXPECT_EQ(got.port, c.port);
        } else {
            // When an error is expected, the port value is not checked.
            EXPECT_TRUE(got.error.has_value());
        }
    }
}

}  // namespace
