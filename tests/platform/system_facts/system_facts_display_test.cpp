// Screen facts from a real X display: a private Xvfb with a known size and
// resolution, read through the real xdpyinfo. Skipped where either is missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/SystemFacts.h"

namespace {

std::optional<std::string> findProgram(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// Xvfb on a display it picks itself (-displayfd), ended by pid.
class PrivateXvfb {
public:
    ~PrivateXvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // The display name (":N"), or nullopt when Xvfb did not come up in time.
    std::optional<std::string> start(const std::string& program, const std::string& screen, int dpi) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
            std::string dpiText = std::to_string(dpi);
            execl(program.c_str(), program.c_str(), "-displayfd", "3", "-screen", "0", screen.c_str(), "-dpi",
                  dpiText.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        // Xvfb writes the display number once it accepts clients.
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0) break;
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (pid_ < 0 || number.empty()) return std::nullopt;
        return ":" + number;
    }

private:
    pid_t pid_ = -1;
};

TEST(ScreenFactsOnXvfb, SizeAndResolutionOfTheFirstScreen) {
    auto xvfb = findProgram("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    if (!findProgram("xdpyinfo")) GTEST_SKIP() << "xdpyinfo is not installed (package x11-utils)";
    PrivateXvfb server;
    auto display = server.start(*xvfb, "1280x800x24", 120);
    ASSERT_TRUE(display) << "Xvfb did not report its display";

    // Only the sources name the display: the process's own DISPLAY is not used.
    platform::SystemFactSources sources;
    sources.environment = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "DISPLAY") return *display;
        return std::nullopt;
    };
    auto facts = platform::screenFacts(sources);
    ASSERT_TRUE(facts.size);
    EXPECT_EQ(facts.size->x, 1280);
    EXPECT_EQ(facts.size->y, 800);
    ASSERT_TRUE(facts.dpi);
    EXPECT_EQ(facts.dpi->x, 120);
    EXPECT_EQ(facts.dpi->y, 120);

    // A display nobody serves gives no facts.
    sources.environment = [](const std::string& name) -> std::optional<std::string> {
        if (name == "DISPLAY") return ":9999";
        return std::nullopt;
    };
    auto none = platform::screenFacts(sources);
    EXPECT_FALSE(none.size);
    EXPECT_FALSE(none.dpi);
}

}  // namespace
