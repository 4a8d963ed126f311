// libFuzzer target for the STUN message reader (built by scripts/checks.d/stun-fuzz.sh).
// Beyond "no crash": whatever parses must encode again and parse back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "peeragent/engine/StunMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* in = reinterpret_cast<const char*>(data);
    // The parsers take an unsigned length, so an input longer than 0xFFFFFFFF bytes is cut to that
    // many rather than wrapped to a small number.
    unsigned len = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(size);

    char mapped[STUN_ADDR_TEXT_SIZE];
    char changed[STUN_IP_TEXT_SIZE];
    // On success both texts must end inside their buffers; a strlen reaching the buffer size means
    // no terminator was written there, and abort() makes libFuzzer keep the input.
    if (STUN_parse_binding_response(in, len, mapped, 0, changed) == 0) {
        if (strlen(mapped) >= STUN_ADDR_TEXT_SIZE || strlen(changed) >= STUN_IP_TEXT_SIZE) abort();
    }

    StunMessage msg;
    if (!STUN_parse_message(in, len, &msg, 0)) return 0;
    // Static, so its 70000 bytes sit off the stack and are reused by every input.
    static char out[70000];
    int n = STUN_encode_message(&msg, out, sizeof(out), nullptr, 0);
    if (n < 0) abort();
    StunMessage back;
    if (!STUN_parse_message(out, static_cast<unsigned>(n), &back, 0)) abort();
    // Encoding with no password and parsing again must keep the transaction id, the type and any
    // MAPPED-ADDRESS.
    if (memcmp(back.header.id, msg.header.id, STUN_TID_SIZE) != 0 || back.header.type != msg.header.type) abort();
    if (back.hasMappedAddress != msg.hasMappedAddress ||
        (msg.hasMappedAddress && (back.mappedAddress.addr != msg.mappedAddress.addr ||
                                  back.mappedAddress.port != msg.mappedAddress.port)))
        abort();
    return 0;
}
