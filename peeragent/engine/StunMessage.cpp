/*
 * Encodes StunMessage structs into classic STUN datagrams, parses datagrams back into them, and
 * writes IPv4 addresses as text. Encoding sends every attribute through a bounded Writer. An
 * overflow only clears its ok flag, so the caller checks once at the end and then patches the
 * header's length field. Parsing first checks the header length against the datagram, then walks
 * the type-length-value list, handing each attribute to parseAttribute, which tries the address
 * and text tables before the fixed-form cases. STUN_build_binding_request and
 * STUN_parse_binding_response pair up through a transaction id whose first byte is 1.
 */
#include "peeragent/engine/StunMessage.h"

#include <stdio.h>
#include <string.h>

#include "peeragent/engine/Random.h"

namespace {

// Reads a big-endian 16-bit value: bytes 0x0D 0x96 give 3478. Going through unsigned char stops
// bytes of 0x80 and up from sign-extending.
uint16_t get16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

// Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more is not shifted
// into a signed int's sign bit.
uint32_t get32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
           (static_cast<uint32_t>(u[2]) << 8) | u[3];
}

// Bounded writer: every put checks the room left, a failed put sticks.
struct Writer {
    char* buf;
    unsigned size;
    // Bytes written so far; it never exceeds size, so size - pos in bytes() cannot wrap.
    unsigned pos;
    // Cleared by the first put that does not fit, after which later puts write nothing, so a
    // caller checks it once after all writes.
    bool ok;

    void bytes(const void* data, unsigned n) {
        // Comparing n with size - pos avoids overflowing pos + n; with size 28 and pos 24, a put
        // of 8 fails and leaves pos at 24.
        if (!ok || n > size - pos) {
            ok = false;
            return;
        }
        if (n) memcpy(buf + pos, data, n);
        pos += n;
    }
    void u8(unsigned v) {
        unsigned char b = static_cast<unsigned char>(v);
        bytes(&b, 1);
    }
    void u16(unsigned v) {
        unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void attrHeader(unsigned type, unsigned length) {
        u16(type);
        u16(length);
    }
    // An address value is 8 bytes: a zero byte, family 1, the port, then the IPv4 address, all
    // big-endian, taken from host-order fields.
    void address(unsigned type, const StunAddr4& a) {
        attrHeader(type, 8);
        u8(0);
        u8(1);  // IPv4
        u16(a.port);
        u32(a.addr);
    }
    // Text is written unpadded, with its exact size as the length; the parser accepts only sizes
    // that are a multiple of 4.
    void text(unsigned type, const StunText& t) {
        attrHeader(type, t.size);
        bytes(t.value, t.size);
    }
};

}  // namespace

extern "C" {

void STUN_random_bytes(void* out, size_t size) { randomBytes(out, size); }

// Starts from a zeroed message, so the encoder writes only CHANGE-REQUEST and, for a non-empty
// username, USERNAME.
void STUN_build_request_simple(StunMessage* msg, const StunText* username, int changePort, int changeIp,
                               unsigned testNum) {
    memset(msg, 0, sizeof(*msg));
    msg->header.type = STUN_BINDING_REQUEST;
    STUN_random_bytes(msg->header.id, sizeof(msg->header.id));
    // testNum 0 keeps the fully random id; STUN_build_binding_request passes 1, which
    // STUN_parse_binding_response then requires in id[0].
    if (testNum != 0) msg->header.id[0] = static_cast<uint8_t>(testNum);
    msg->hasChangeRequest = 1;
    // Asking for both flags gives 0x04 | 0x02 = 0x06; asking for none gives 0, which is still sent
    // as a CHANGE-REQUEST.
    msg->changeRequest = (changeIp ? STUN_CHANGE_IP_FLAG : 0) | (changePort ? STUN_CHANGE_PORT_FLAG : 0);
    if (username && username->size > 0) {
        msg->hasUsername = 1;
        msg->username = *username;
    }
}

// Writes the header with a zero length, appends each present attribute in a fixed order, then
// patches bytes 2 and 3 once the body length is known.
int STUN_encode_message(const StunMessage* msg, char* buffer, unsigned size, const StunText* password, int verbose) {
    if (!msg || !buffer) return -1;
    // MESSAGE-INTEGRITY needs an HMAC this codec does not compute; a message
    // that claims integrity it does not have must not reach the wire.
    if (password && password->size > 0) {
        if (verbose) fprintf(stderr, "MESSAGE-INTEGRITY is not supported\n");
        return -1;
    }
    Writer w{buffer, size, 0, true};
    w.u16(msg->header.type);
    w.u16(0);  // length, filled in at the end
    w.bytes(msg->header.id, STUN_TID_SIZE);
    if (msg->hasMappedAddress) w.address(STUN_ATTR_MAPPED_ADDRESS, msg->mappedAddress);
    if (msg->hasResponseAddress) w.address(STUN_ATTR_RESPONSE_ADDRESS, msg->responseAddress);
    if (msg->hasChangeRequest) {
        w.attrHeader(STUN_ATTR_CHANGE_REQUEST, 4);
        w.u32(msg->changeRequest);
    }
    if (msg->hasSourceAddress) w.address(STUN_ATTR_SOURCE_ADDRESS, msg->sourceAddress);
    if (msg->hasChangedAddress) w.address(STUN_ATTR_CHANGED_ADDRESS, msg->changedAddress);
    if (msg->hasUsername) w.text(STUN_ATTR_USERNAME, msg->username);
    if (msg->hasPassword) w.text(STUN_ATTR_PASSWORD, msg->password);
    if (msg->hasErrorCode) {
        const StunErrorAttr& e = msg->errorCode;
        w.attrHeader(STUN_ATTR_ERROR_CODE, 4u + e.reasonSize);
        w.u16(0);
        w.u8(e.errorClass);
        w.u8(e.number);
        w.bytes(e.reason, e.reasonSize);
    }
    if (msg->hasUnknownAttributes) {
        const StunUnknownAttrs& u = msg->unknownAttributes;
        unsigned count = u.count;
        // Caps the count at the types array's 8 entries, so the value is at most 16 bytes.
        if (count > STUN_MAX_UNKNOWN_TYPES) count = STUN_MAX_UNKNOWN_TYPES;
        w.attrHeader(STUN_ATTR_UNKNOWN_ATTRIBUTES, 2 * count);
        for (unsigned i = 0; i < count; ++i) w.u16(u.types[i]);
    }
    if (msg->hasReflectedFrom) w.address(STUN_ATTR_REFLECTED_FROM, msg->reflectedFrom);
    if (msg->hasXorMappedAddress) w.address(STUN_ATTR_XOR_MAPPED_ADDRESS, msg->xorMappedAddress);
    // XOR-ONLY is a flag attribute with no value, so only its 4-byte header is written.
    if (msg->xorOnly) w.attrHeader(STUN_ATTR_XOR_ONLY, 0);
    if (msg->hasServerName) w.text(STUN_ATTR_SERVER_NAME, msg->serverName);
    if (msg->hasSecondaryAddress) w.address(STUN_ATTR_SECONDARY_ADDRESS, msg->secondaryAddress);
    // When ok, w.pos is at least 20 because the header was written first; the 0xFFFF check keeps
    // the body length inside the 16-bit field.
    if (!w.ok || w.pos - STUN_HEADER_SIZE > 0xFFFF) {
        if (verbose) fprintf(stderr, "STUN message does not fit in %u bytes\n", size);
        return -1;
    }
    // Example: a bare binding request ends at pos 28, so length is 8 (the CHANGE-REQUEST's 4-byte
    // header and 4-byte value) and 28 is returned.
    unsigned length = w.pos - STUN_HEADER_SIZE;
    buffer[2] = static_cast<char>(length >> 8);
    buffer[3] = static_cast<char>(length & 0xFF);
    return static_cast<int>(w.pos);
}

int STUN_build_binding_request(char* buffer, int size) {
    if (!buffer || size < STUN_BINDING_REQUEST_SIZE) return -1;
    StunMessage msg;
    // Test number 1 marks the id for STUN_parse_binding_response; there is no username and no
    // change flag.
    STUN_build_request_simple(&msg, nullptr, 0, 0, 1);
    return STUN_encode_message(&msg, buffer, static_cast<unsigned>(size), nullptr, 0);
}

// body[0] is not read. body[1] is the family: IPv6 (2) and anything other than IPv4 (1) are
// rejected.
int STUN_parse_address_attr(const char* body, unsigned hdrLen, StunAddr4* out, int verbose) {
    if (hdrLen != 8) {
        if (verbose) fprintf(stderr, "hdrLen wrong for Address\n");
        return 0;
    }
    unsigned family = static_cast<unsigned char>(body[1]);
    if (family == 2) {
        if (verbose) fprintf(stderr, "ipv6 not supported\n");
        return 0;
    }
    if (family != 1) {
        if (verbose) fprintf(stderr, "bad address family: %d\n", static_cast<int>(family));
        return 0;
    }
    out->port = get16(body + 2);
    out->addr = get32(body + 4);
    return 1;
}

int STUN_parse_string_attr(const char* body, unsigned hdrLen, StunText* out, int verbose) {
    // Only lengths up to 252 pass both checks, which leaves room in the 256-byte value for the
    // terminator written below.
    if (hdrLen >= STUN_MAX_TEXT) {
        if (verbose) fprintf(stderr, "String is too large\n");
        return 0;
    }
    if (hdrLen % 4 != 0) {
        if (verbose) fprintf(stderr, "Bad length string %u\n", hdrLen);
        return 0;
    }
    memcpy(out->value, body, hdrLen);
    out->value[hdrLen] = 0;
    out->size = static_cast<uint16_t>(hdrLen);
    return 1;
}

namespace {

// Attributes holding an address or a text: where each goes, and its name in the log.
struct AddressField {
    unsigned type;
    // Member pointers let one loop in parseAttribute set the has-flag and fill the value of
    // whichever field the type names.
    int StunMessage::*has;
    StunAddr4 StunMessage::*value;
    const char* name;
};
constexpr AddressField kAddressFields[] = {
    {STUN_ATTR_MAPPED_ADDRESS, &StunMessage::hasMappedAddress, &StunMessage::mappedAddress, "MappedAddress"},
    {STUN_ATTR_RESPONSE_ADDRESS, &StunMessage::hasResponseAddress, &StunMessage::responseAddress, "ResponseAddress"},
    {STUN_ATTR_SOURCE_ADDRESS, &StunMessage::hasSourceAddress, &StunMessage::sourceAddress, "SourceAddress"},
    {STUN_ATTR_CHANGED_ADDRESS, &StunMessage::hasChangedAddress, &StunMessage::changedAddress, "ChangedAddress"},
    {STUN_ATTR_REFLECTED_FROM, &StunMessage::hasReflectedFrom, &StunMessage::reflectedFrom, "ReflectedFrom"},
    {STUN_ATTR_XOR_MAPPED_ADDRESS, &StunMessage::hasXorMappedAddress, &StunMessage::xorMappedAddress,
     "XorMappedAddress"},
    {STUN_ATTR_SECONDARY_ADDRESS, &StunMessage::hasSecondaryAddress, &StunMessage::secondaryAddress,
     "SecondaryAddress"},
};

struct TextField {
    unsigned type;
    int StunMessage::*has;
    StunText StunMessage::*value;
    const char* name;
};
constexpr TextField kTextFields[] = {
    {STUN_ATTR_USERNAME, &StunMessage::hasUsername, &StunMessage::username, "Username"},
    {STUN_ATTR_PASSWORD, &StunMessage::hasPassword, &StunMessage::password, "Password"},
    {STUN_ATTR_SERVER_NAME, &StunMessage::hasServerName, &StunMessage::serverName, "ServerName"},
};

// Four bytes at least: two ignored, class and number, then the reason.
int parseErrorCode(StunMessage* msg, const char* body, unsigned attrLen, int verbose) {
    // The flag is set before validation, so a rejected attribute still shows as present in the
    // partly filled message.
    msg->hasErrorCode = 1;
    // The bound of 261 leaves at most 257 reason bytes; reason holds 258, so the terminator at
    // reason[257] fits.
    if (attrLen < 4 || attrLen > STUN_MAX_ERROR_LENGTH) {
        if (verbose) fprintf(stderr, "problem parsing ErrorCode\n");
        return 0;
    }
    // body[0] and body[1] are skipped, and class and number are taken as raw bytes.
    msg->errorCode.errorClass = static_cast<uint8_t>(body[2]);
    msg->errorCode.number = static_cast<uint8_t>(body[3]);
    msg->errorCode.reasonSize = static_cast<uint16_t>(attrLen - 4);
    memcpy(msg->errorCode.reason, body + 4, attrLen - 4);
    msg->errorCode.reason[attrLen - 4] = 0;
    return 1;
}

// The attributes of fixed form, and the unknown ones.
int parseOtherAttribute(StunMessage* msg, unsigned type, const char* body, unsigned attrLen, int verbose) {
    switch (type) {
        case STUN_ATTR_CHANGE_REQUEST:
            msg->hasChangeRequest = 1;
            if (attrLen != 4) {
                if (verbose) fprintf(stderr, "problem parsing ChangeRequest\n");
                return 0;
            }
            msg->changeRequest = get32(body);
            return 1;
        case STUN_ATTR_MESSAGE_INTEGRITY:
            msg->hasMessageIntegrity = 1;
            if (attrLen != STUN_INTEGRITY_SIZE) {
                if (verbose) fprintf(stderr, "MessageIntegrity must be 20 bytes\n");
                return 0;
            }
            memcpy(msg->messageIntegrity, body, STUN_INTEGRITY_SIZE);
            return 1;
        case STUN_ATTR_ERROR_CODE:
            return parseErrorCode(msg, body, attrLen, verbose);
        case STUN_ATTR_UNKNOWN_ATTRIBUTES:
            msg->hasUnknownAttributes = 1;
            // Only 0, 4, 8, 12 or 16 pass, so count = attrLen / 2 is at most 8 and fits the types
            // array; 12 bytes give 6 types.
            if (attrLen % 4 != 0 || attrLen > STUN_MAX_UNKNOWN_LENGTH) {
                if (verbose) fprintf(stderr, "problem parsing UnknownAttribute\n");
                return 0;
            }
            msg->unknownAttributes.count = static_cast<uint16_t>(attrLen / 2);
            for (unsigned i = 0; i < attrLen / 2; ++i) msg->unknownAttributes.types[i] = get16(body + 2 * i);
            return 1;
        case STUN_ATTR_XOR_ONLY:
            // Any value bytes are not read here; the caller still skips attrLen bytes.
            msg->xorOnly = 1;
            return 1;
        default:
            // Types from 0x8000 up are optional and skipped; below that the
            // sender expects us to understand them.
            if (type < 0x8000) {
                if (verbose) fprintf(stderr, "Unknown attribute: %u\n", type);
                return 0;
            }
            // Optional unknowns go to stdout rather than stderr, because they do not fail the
            // parse.
            if (verbose) fprintf(stdout, "Unknown attribute: %u\n", type);
            return 1;
    }
}

// One attribute's value into msg; 0 when it is malformed, or unknown and not optional.
int parseAttribute(StunMessage* msg, unsigned type, const char* body, unsigned attrLen, int verbose) {
    // Tables are tried before the switch, so XOR-MAPPED-ADDRESS, SERVER-NAME and SECONDARY-ADDRESS
    // are parsed, even though they are 0x8000 or above, rather than skipped as optional.
    for (const AddressField& f : kAddressFields) {
        if (f.type != type) continue;
        msg->*f.has = 1;
        int ok = STUN_parse_address_attr(body, attrLen, &(msg->*f.value), verbose);
        if (!ok && verbose) fprintf(stderr, "problem parsing %s\n", f.name);
        return ok;
    }
    for (const TextField& f : kTextFields) {
        if (f.type != type) continue;
        msg->*f.has = 1;
        int ok = STUN_parse_string_attr(body, attrLen, &(msg->*f.value), verbose);
        if (!ok && verbose) fprintf(stderr, "problem parsing %s\n", f.name);
        return ok;
    }
    return parseOtherAttribute(msg, type, body, attrLen, verbose);
}

}  // namespace

// Zeroing msg first means every has-flag not set by an attribute reads 0.
int STUN_parse_message(const char* datagram, unsigned length, StunMessage* msg, int verbose) {
    if (!msg) return 0;
    memset(msg, 0, sizeof(*msg));
    if (!datagram || length < STUN_HEADER_SIZE) {
        if (verbose) fprintf(stderr, "Bad message\n");
        return 0;
    }
    msg->header.type = get16(datagram);
    msg->header.length = get16(datagram + 2);
    memcpy(msg->header.id, datagram + 4, STUN_TID_SIZE);
    // The header's length must cover exactly the bytes after the 20-byte header: a 32-byte
    // datagram needs length 12. Trailing bytes and missing bytes both fail.
    if (static_cast<unsigned>(msg->header.length) + STUN_HEADER_SIZE != length) {
        if (verbose)
            fprintf(stderr, "Message header length doesn't match message size: %d - %u\n", msg->header.length, length);
        return 0;
    }
    const char* body = datagram + STUN_HEADER_SIZE;
    unsigned size = msg->header.length;
    while (size > 0) {
        // A tail too short for an attribute header is as bad as an oversized attribute.
        unsigned type = size >= 2 ? get16(body) : 0;
        unsigned attrLen = size >= 4 ? get16(body + 2) : 0;
        // size - 4 is reached only when size >= 4, so it cannot wrap. With size 12 and one
        // attribute of length 8, the loop consumes 4 + 8 bytes and ends at 0.
        if (size < 4 || size - 4 < attrLen) {
            if (verbose) fprintf(stderr, "claims attribute is larger than size of message (attribute type=%u)\n", type);
            return 0;
        }
        body += 4;
        size -= 4;
        // Attributes are unpadded, so the next one starts right after attrLen bytes; a repeated
        // type overwrites the earlier value.
        if (!parseAttribute(msg, type, body, attrLen, verbose)) return 0;
        body += attrLen;
        size -= attrLen;
    }
    return 1;
}

void STUN_addr_ip_text(uint32_t addr, char out[STUN_IP_TEXT_SIZE]) {
    snprintf(out, STUN_IP_TEXT_SIZE, "%d.%d.%d.%d", static_cast<int>((addr >> 24) & 0xFF),
             static_cast<int>((addr >> 16) & 0xFF), static_cast<int>((addr >> 8) & 0xFF),
             static_cast<int>(addr & 0xFF));
}

void STUN_addr_text(const StunAddr4* a, char out[STUN_ADDR_TEXT_SIZE]) {
    char ip[STUN_IP_TEXT_SIZE];
    STUN_addr_ip_text(a->addr, ip);
    snprintf(out, STUN_ADDR_TEXT_SIZE, "%s:%d", ip, static_cast<int>(a->port));
}

int STUN_parse_binding_response(const char* datagram, unsigned length, char mapped[STUN_ADDR_TEXT_SIZE], int verbose,
                                char changedIp[STUN_IP_TEXT_SIZE]) {
    StunMessage msg;
    if (!STUN_parse_message(datagram, length, &msg, verbose)) return -1;
    // Only answers whose id[0] is 1, as set by STUN_build_binding_request, are taken; any other id
    // is rejected before an address is read.
    if (msg.header.id[0] != 1) {
        if (verbose) fprintf(stderr, "not an answer to a binding request of ours\n");
        return -1;
    }
    // Without a mapped address the answer tells nothing; "0.0.0.0:0" would be
    // published as our address.
    if (!msg.hasMappedAddress) {
        if (verbose) fprintf(stderr, "binding answer without MappedAddress\n");
        return -1;
    }
    if (mapped) STUN_addr_text(&msg.mappedAddress, mapped);
    if (changedIp) STUN_addr_ip_text(msg.hasChangedAddress ? msg.changedAddress.addr : 0, changedIp);
    return 0;
}

}  // extern "C"
