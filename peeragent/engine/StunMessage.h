#pragma once
// Classic STUN binding messages: a 20-byte header with a 16-byte transaction id
// and no magic cookie, then unpadded type-length-value attributes, IPv4 only.
// Pure codec: no sockets, no state of its own; safe on any input.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STUN_HEADER_SIZE = 20,
    STUN_TID_SIZE = 16,
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
    STUN_BINDING_ERROR_RESPONSE = 0x0111,
    STUN_BINDING_REQUEST_SIZE = 28,  // header + CHANGE-REQUEST
    STUN_MAX_DATAGRAM = 2048,        // receive buffer of every reader
    STUN_DEFAULT_PORT = 3478,
    STUN_ADDR_TEXT_SIZE = 22,  // "255.255.255.255:65535" and its terminator
    STUN_IP_TEXT_SIZE = 16,    // "255.255.255.255" and its terminator
};

enum {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_RESPONSE_ADDRESS = 0x0002,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_PASSWORD = 0x0007,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_REFLECTED_FROM = 0x000B,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x8020,
    STUN_ATTR_XOR_ONLY = 0x0021,
    STUN_ATTR_SERVER_NAME = 0x8022,
    STUN_ATTR_SECONDARY_ADDRESS = 0x8050,
};

enum { STUN_CHANGE_IP_FLAG = 0x04, STUN_CHANGE_PORT_FLAG = 0x02 };

enum {
    STUN_MAX_TEXT = 256,          // text attributes: length a multiple of 4 and below this
    STUN_MAX_ERROR_LENGTH = 261,  // ERROR-CODE value: 4 bytes + reason
    STUN_MAX_UNKNOWN_LENGTH = 17, // UNKNOWN-ATTRIBUTES value, a multiple of 4
    STUN_MAX_UNKNOWN_TYPES = 8,
    STUN_INTEGRITY_SIZE = 20,
};

// IPv4 address and port in host byte order; addr 0 / port 0 mean "none".
typedef struct StunAddr4 {
    uint16_t port;
    uint32_t addr;
} StunAddr4;

// Text value, always terminated (size bytes of value, then 0).
typedef struct StunText {
    char value[STUN_MAX_TEXT];
    uint16_t size;
} StunText;

typedef struct StunErrorAttr {
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_ERROR_LENGTH - 4 + 1];
    uint16_t reasonSize;
} StunErrorAttr;

typedef struct StunUnknownAttrs {
    uint16_t types[STUN_MAX_UNKNOWN_TYPES];
    uint16_t count;
} StunUnknownAttrs;

typedef struct StunHeader {
    uint16_t type;
    uint16_t length;
    uint8_t id[STUN_TID_SIZE];
} StunHeader;

typedef struct StunMessage {
    StunHeader header;
    int hasMappedAddress;
    StunAddr4 mappedAddress;
    int hasResponseAddress;
    StunAddr4 responseAddress;
    int hasChangeRequest;
    uint32_t changeRequest;
    int hasSourceAddress;
    StunAddr4 sourceAddress;
    int hasChangedAddress;
    StunAddr4 changedAddress;
    int hasUsername;
    StunText username;
    int hasPassword;
    StunText password;
    int hasMessageIntegrity;
    uint8_t messageIntegrity[STUN_INTEGRITY_SIZE];
    int hasErrorCode;
    StunErrorAttr errorCode;
    int hasUnknownAttributes;
    StunUnknownAttrs unknownAttributes;
    int hasReflectedFrom;
    StunAddr4 reflectedFrom;
    int hasXorMappedAddress;
    StunAddr4 xorMappedAddress;  // stored as a plain address, never decoded
    int xorOnly;
    int hasServerName;
    StunText serverName;
    int hasSecondaryAddress;
    StunAddr4 secondaryAddress;
} StunMessage;

// Fills `size` bytes from the engine's random generator (Random.h).
void STUN_random_bytes(void* out, size_t size);

// A binding request with a random transaction id whose first byte is 1 and a
// CHANGE-REQUEST of 0. Returns its length (28), or -1 when size is below 28.
[[nodiscard]] int STUN_build_binding_request(char* buffer, int size);

// Zeroes `msg` and makes a binding request: random transaction id, its first
// byte set to testNum when that is not 0, CHANGE-REQUEST with the flags asked.
void STUN_build_request_simple(StunMessage* msg, const StunText* username, int changePort, int changeIp,
                               unsigned testNum);

// Writes the attributes present in `msg` in a fixed order. Returns the datagram
// length, -1 when it does not fit or a password is given (MESSAGE-INTEGRITY is
// not computed, so no message claims it).
[[nodiscard]] int STUN_encode_message(const StunMessage* msg, char* buffer, unsigned size, const StunText* password, int verbose);

// Parses a whole datagram. Returns 1 when it is well-formed, else 0 (`msg` is
// then partly filled and must not be used).
[[nodiscard]] int STUN_parse_message(const char* datagram, unsigned length, StunMessage* msg, int verbose);

// Attribute value readers; 1 on success, 0 when the value breaks its rules.
[[nodiscard]] int STUN_parse_address_attr(const char* body, unsigned hdrLen, StunAddr4* out, int verbose);
[[nodiscard]] int STUN_parse_string_attr(const char* body, unsigned hdrLen, StunText* out, int verbose);

// A binding answer of discovery: well-formed, transaction id beginning with 1
// and a MAPPED-ADDRESS. Writes it as "a.b.c.d:port" and, when changedIp is given,
// the CHANGED-ADDRESS IP ("0.0.0.0" without one). Returns 0, or -1.
[[nodiscard]] int STUN_parse_binding_response(const char* datagram, unsigned length, char mapped[STUN_ADDR_TEXT_SIZE], int verbose,
                                char changedIp[STUN_IP_TEXT_SIZE]);

// "a.b.c.d" / "a.b.c.d:port" of an address in host byte order.
void STUN_addr_ip_text(uint32_t addr, char out[STUN_IP_TEXT_SIZE]);
void STUN_addr_text(const StunAddr4* a, char out[STUN_ADDR_TEXT_SIZE]);

#ifdef __cplusplus
}
#endif
