// The punch's packet: a 12-byte header (version, type) and the session id.
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "peeragent/engine/HolePunchSteps.h"
#include "platform/ardcommon/ArdCommonUtil.h"

using namespace punch;

extern "C" {

// Decodes two digits at a time with std::from_chars in base 16, so "0aFF" gives 2 bytes, 0x0a and
// 0xff; on a failed pair, the bytes decoded before it stay written in out.
int HexToBytes(const char* hex, uint8_t* out, int maxBytes) {
    if (!hex || !out || maxBytes < 0) return -1;
    size_t len = strlen(hex);
    if (len % 2 != 0 || len > static_cast<size_t>(maxBytes) * 2) return -1;
    for (size_t i = 0; i < len; i += 2) {
        uint8_t value = 0;
        auto [end, error] = std::from_chars(hex + i, hex + i + 2, value, 16);
        // The end check rejects a pair whose second character is not a digit, such as "ag", where
        // from_chars would stop after one digit.
        if (error != std::errc() || end != hex + i + 2) return -1;
        out[i / 2] = value;
    }
    return static_cast<int>(len / 2);
}

// Bytes 4 and 5 carry the version and type, and the rest of the header stays zero; 64 hex digits
// give 8 + 32 = 40 bytes, so buf needs room for HOLE_PUNCH_MAX_PACK.
int HolePunch_MakePack(uint8_t* buf, int packType, const char* sessionId) {
    memset(buf, 0, HOLE_PUNCH_HEADER_LEN);
    buf[4] = 1;
    buf[5] = static_cast<uint8_t>(packType);
    int idBytes = HexToBytes(sessionId, buf + HOLE_PUNCH_HEADER_LEN, HOLE_PUNCH_MAX_SID_HEX / 2);
    if (idBytes < 0) {
        ArdWLog(kLogModule, kLogLevel, "HolePunch_MakePack error. %d\n", sessionId ? static_cast<int>(strlen(sessionId)) : -1);
        return HOLE_PUNCH_HEADER_LEN;
    }
    return HOLE_PUNCH_HEADER_LEN + idBytes;
}

// The own id is decoded the same way MakePack does it, so both sides agree; bytes past the id are
// not checked.
int HolePunch_ParsePack(const uint8_t* data, int len, const char* sessionId) {
    uint8_t id[HOLE_PUNCH_MAX_SID_HEX / 2];
    int idBytes = HexToBytes(sessionId, id, sizeof id);
    if (idBytes < 0) idBytes = 0;  // the packets we send then carry no id either
    // This check keeps data[4], data[5] and the memcmp within len.
    if (len < HOLE_PUNCH_HEADER_LEN + idBytes) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] Invalid packet length %d. need > %d\n", len,
                HOLE_PUNCH_HEADER_LEN + idBytes);
        return 0;
    }
    if (data[4] != 1) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] Invalid Type field. %d\n", data[4]);
        return 0;
    }
    if (memcmp(data + HOLE_PUNCH_HEADER_LEN, id, static_cast<size_t>(idBytes)) != 0) {
        char got[HOLE_PUNCH_MAX_SID_HEX + 1];
        for (int i = 0; i < idBytes; ++i) snprintf(got + 2 * i, 3, "%02x", data[HOLE_PUNCH_HEADER_LEN + i]);
        got[2 * idBytes] = '\0';
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] Session ID mismatch.%s[%s]\n", sessionId ? sessionId : "", got);
        return 0;
    }
    int packType = data[5];
    return packType == kPunchPack_Request || packType == kPunchPack_Response ? packType : 0;
}

int HolePunch_SelectType(int natType, int detectNum) {
    ArdWLog(kLogModule, kLogLevel, "HolePunch_SelectType iNatType = %d detectNum = %d\n", natType, detectNum);
    // Types above 6 other than dependent mapping get 1; up to 6, two or more own public addresses
    // select 2.
    if (natType > 6) return natType == kNatTypeDependentMapping ? 3 : 1;
    return detectNum < 2 ? 1 : 2;
}

}  // extern "C"
