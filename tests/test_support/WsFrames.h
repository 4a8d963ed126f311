#pragma once
// WebSocket framing pieces shared by the test client and the test server.
#include <cstdint>
#include <string>
#include <string_view>

enum : std::uint8_t {
    kWsContinuation = 0x0,
    kWsText = 0x1,
    kWsBinary = 0x2,
    kWsClose = 0x8,
    kWsPing = 0x9,
    kWsPong = 0xA,
};

// One frame as a server sends it, or masked with a random key (as a client sends it).
std::string wsFrame(bool fin, std::uint8_t opcode, std::string_view payload, bool masked = false);
// The payload of a closing frame: the code (big-endian) and the reason; empty for code 0.
std::string wsClosePayload(std::uint16_t code, std::string_view reason = {});
// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key.
std::string wsAcceptKey(std::string_view key);
