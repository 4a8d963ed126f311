// libFuzzer entry: any bytes as what the pages send the setup worker, read
// through its channel as the worker reads them. A message it accepts is
// one of the table's and reads back as written.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "setup/common/SetupProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    // A pipe holds 64 KiB: longer input is cut there.
    const size_t n = size < 60000 ? size : 60000;
    if (n && ::write(fds[1], data, n) != static_cast<ssize_t>(n)) __builtin_trap();
    ::close(fds[1]);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        SetupChannel channel(fds[0], sink, SetupSide::Pages);
        SetupMessage m;
        std::string why;
        while (channel.Receive(m, why) == SetupChannel::Got::Message) {
            std::string again;
            if (!CheckSetupMessage(SetupSide::Pages, m, again)) __builtin_trap();
            const std::string line = EncodeSetupMessage(m);
            if (line.size() > kSetupMessageMaxBytes) __builtin_trap();
            auto back = DecodeSetupMessage(line.substr(0, line.size() - 1), again);
            if (!back || !(*back == m)) __builtin_trap();
        }
    }
    ::close(fds[0]);
    ::close(sink);
    return 0;
}
