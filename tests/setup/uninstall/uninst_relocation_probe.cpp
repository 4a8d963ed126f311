// A stand-in uninstaller for the relocation tests: the real start-up with the
// real lock, copy and start, but an installed product that is never there, so
// the copy only shows (logs) the "damaged" message. Every start, page and end
// is appended to the file named by UNINST_PROBE_LOG, one line each:
//   start <pid> <argument count> <argv[0]> <argv[1]> ...   (tab-separated)
//   page <pid> <what>
//   end <pid> <exit code>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "setup/uninstall/UninstallApp.h"

namespace {

void logLine(const std::string& line) {
    const char* path = std::getenv("UNINST_PROBE_LOG");
    if (!path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string pid() { return std::to_string(::getpid()); }

class ProbeHost : public UninstallMachine {
public:
    bool IsRoot() override { return true; }
    bool CanShowPages() override { return true; }  // its pages are log lines
    bool ReadInstallLocation(std::string& folder) override {
        folder = "/nonexistent/Quon";
        return true;
    }
    std::optional<std::string> ReadLanguageIni() override { return "409"; }
    void InitSystemFolders(SetupContext&) override {}
    bool IsProductInstalled(SetupContext&) override { return false; }
};

class ProbePages : public UninstallFlowPages {
public:
    int Message(int type, int stringId, int) override {
        logLine("page\t" + pid() + "\tmessage " + std::to_string(type) + " " + std::to_string(stringId));
        return 1;
    }
    void MessageBox(const std::string& text) override { logLine("page\t" + pid() + "\tbox " + text); }
    int Enquire(int) override {
        logLine("page\t" + pid() + "\tenquire");
        return 2;
    }
    bool Progress(int) override {
        logLine("page\t" + pid() + "\tprogress");
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string line = "start\t" + pid() + "\t" + std::to_string(argc - 1);
    for (int i = 0; i < argc; ++i) line += std::string("\t") + argv[i];
    logLine(line);
    ProbeHost host;
    UninstallProgram program(host);
    ProbePages pages;
    CUninstallApp app(pages, program);
    app.InitInstance(std::vector<std::string>(argv, argv + argc));
    app.ExitInstance();
    logLine("end\t" + pid() + "\t" + std::to_string(app.m_exitCode));
    return app.m_exitCode;
}
