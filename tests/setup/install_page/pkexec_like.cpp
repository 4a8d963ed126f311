// A stand-in for pkexec inside HandOverNamespace's namespace, installed there
// set-user-id root as /usr/bin/pkexec. As pkexec does for the default action,
// it runs its first argument as root with the arguments after it, keeps the
// caller's locale, shell and terminal, drops the display (no policy allows
// it), sets root's home and search path and PKEXEC_UID, starts in root's home
// and passes no descriptor but the standard ones. Each start's arguments go
// to /root/pkexec.log.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "pkexec-like: needs an absolute program\n");
        return 127;
    }
    const uid_t caller = ::getuid();
    std::vector<std::string> env;
    for (const char* name : {"SHELL", "LANG", "LINGUAS", "LANGUAGE", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
                             "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_ALL", "TERM", "COLORTERM"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin:/root/bin");
    env.push_back("HOME=/root");
    env.push_back("USER=root");
    env.push_back("LOGNAME=root");
    env.push_back("PKEXEC_UID=" + std::to_string(caller));
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) {
        std::perror("pkexec-like: cannot become root");
        return 127;
    }
    if (FILE* log = std::fopen("/root/pkexec.log", "a")) {
        for (int i = 1; i < argc; ++i) std::fprintf(log, "%s%s", i > 1 ? " " : "", argv[i]);
        std::fprintf(log, "\n");
        std::fclose(log);
    }
    if (::chdir("/root") != 0) return 127;
    ::close_range(3, ~0U, 0);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[1], argv + 1, envp.data());
    std::perror("pkexec-like: cannot run the program");
    return 127;
}
