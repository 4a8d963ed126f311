// Install: for now it proves the payload it carries. It makes its private
// temporary folders, releases its resources and unpacks the payload there,
// then says where; the installation pages and the run flow come later.
#include <clocale>
#include <cstdio>

#include "setup/install/SetupContext.h"
#include "setup/install/SetupFolders.h"
#include "setup/install/SetupResources.h"
#include "setup/payload/GResourceModule.h"

int main() {
    std::setlocale(LC_ALL, "");
    auto resources = PayloadResources();
    if (!resources) {
        std::fprintf(stderr, "Install: the resources this program carries cannot be read\n");
        return 1;
    }
    SetProgramResources(resources);
    if (!CreateTempFolders()) {
        std::fprintf(stderr, "Install: the private temporary folders cannot be made\n");
        return 1;
    }
    SetupContext& ctx = TheSetupContext();
    DeleteFolderShell(ctx.SnapshotFolder);
    if (!ReleaseResources(1033)) {
        std::fprintf(stderr, "Install: releasing the installation files into %s failed\n", ctx.TempReleaseFolder.c_str());
        return 1;
    }
    if (!ExtractPayload()) {
        std::fprintf(stderr, "Install: the payload cannot be unpacked into %s\n", ctx.TempReleaseFolder.c_str());
        return 1;
    }
    std::printf("%s/SetupFiles\n", ctx.TempReleaseFolder.c_str());
    return 0;
}
