/*
 * Encodes WebSocket frames and handshake values for tests. `wsFrame` writes the first byte from
 * fin and opcode, then the payload length in its 7-bit, 16-bit or 64-bit form, then either the
 * payload or a random mask followed by the masked payload. `wsClosePayload` builds a closing
 * frame's body, and `wsAcceptKey` derives the server's answer to a client's key.
 */
#include "test_support/WsFrames.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

std::string wsFrame(bool fin, std::uint8_t opcode, std::string_view payload, bool masked) {
    std::string frame;
    // 14 bytes cover the largest head: 2 fixed bytes, 8 length bytes and 4 mask bytes.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const unsigned maskBit = masked ? 0x80 : 0;
    const std::uint64_t size = payload.size();
    // Example: 5 bytes give one length byte 05; 300 bytes give 126 then 01 2C; 70000 bytes give
    // 127 then eight big-endian bytes.
    if (size < 126) {
        frame.push_back(static_cast<char>(maskBit | size));
    } else if (size <= 0xFFFF) {
        frame.push_back(static_cast<char>(maskBit | 126));
        for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    } else {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    if (!masked) return frame.append(payload);
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
    // Each payload byte i is XORed with mask[i % 4], cycling through the four key bytes.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

std::string wsClosePayload(std::uint16_t code, std::string_view reason) {
    // Code 0 yields an empty payload, a close with no code; any reason is dropped with it.
    if (code == 0) return {};
    std::string p = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return p.append(reason);
}

std::string wsAcceptKey(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    // Base64 size is 4 * ceil(n / 3): the 20-byte SHA-1 digest gives 28 characters; the string is
    // then cut to the count EVP_EncodeBlock returns.
    std::string out(4 * ((size + 2) / 3), '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
    return out;
}
