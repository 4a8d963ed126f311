// Test child: writes its arguments and open descriptors to $QUON_PROBE_OUT,
// then sleeps for $QUON_PROBE_SLEEP_MS milliseconds. With $QUON_PROBE_DEATHSIG
// set it first asks for SIGKILL when the thread that started it ends.
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (std::getenv("QUON_PROBE_DEATHSIG") && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 3;
    const char* out = std::getenv("QUON_PROBE_OUT");
    if (out) {
        std::string tmp = std::string(out) + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 2;
        std::fprintf(f, "argc=%d\n", argc);
        for (int i = 1; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
        DIR* d = opendir("/proc/self/fd");
        int self = d ? dirfd(d) : -1;
        int mine = fileno(f);
        while (d) {
            dirent* e = readdir(d);
            if (!e) break;
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != self && fd != mine) std::fprintf(f, "fd=%d\n", fd);
        }
        if (d) closedir(d);
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) std::fprintf(f, "cwd=%s\n", cwd);
        std::fclose(f);
        std::rename(tmp.c_str(), out);
    }
    if (const char* ms = std::getenv("QUON_PROBE_SLEEP_MS")) usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    if (const char* text = std::getenv("QUON_PROBE_PRINT")) {
        std::fputs(text, stdout);
        std::fputs("err", stderr);
    }
    return argc > 1 && std::string(argv[1]) == "exit7" ? 7 : 0;
}
