/*
 * Builds the HTTP POST requests a session sends to the cloud control service and reads the
 * service's answers. _vpn_stun_cloud_build_request joins a fixed header format with a cJSON body
 * and logs a copy with the JSON secrets masked. vpn_cloud_answer_ready frames an answer from its
 * Content-Length. _vpn_stun_cloud_parse_response then checks the status line and passes the body
 * to _vpn_stun_cloud_parse_response_body. That function maps errorCode to "wait", to the peer list
 * or to a refusal, and stores the texts it keeps in the caller's vpn_cloud_ctx, freeing the older
 * ones.
 */
#include "peeragent/engine/CloudControl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "peeragent/engine/ClientDescription.h"
#include "peeragent/engine/JsonRedact.h"
#include "platform/ardcommon/ArdLog.h"

namespace {

// Log module and level of the request and answer dumps.
constexpr int kDumpModule = 6;
constexpr int kDumpLevel = 5;
constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;

// The conversions are filled in order: the path ("connect" or "vpnConfig"), the host text, the
// body length and the body itself. The length is the strlen of the body, so it matches the bytes
// that follow the empty line.
constexpr const char* kRequestFormat =
    "POST /api/v1/app/ferroquay/%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json; charset=UTF-8\r\n"
    "Content-Length: %lu\r\nConnection: keep-alive\r\nX-Client-Origin: pc-win\r\n"
    "User-Agent: p2p-client-native/0.0.1\r\n\r\n%s";

// memmem searches raw bytes, so data need not be terminated and may hold NUL bytes; only the
// needle must be terminated.
const char* findBytes(const char* data, size_t len, const char* needle) {
    return static_cast<const char*>(memmem(data, len, needle, strlen(needle)));
}

// Header as it is, JSON body with its secrets masked; a body that is not JSON
// is only counted, since nothing says what it holds.
std::string redactedDump(const char* data, size_t len) {
    const char* end = findBytes(data, len, "\r\n\r\n");
    // Data with no empty line is returned as it is.
    if (!end) return std::string(data, len);
    size_t headerLen = static_cast<size_t>(end - data) + 4;
    std::string text(data, headerLen);
    const char* body = data + headerLen;
    size_t bodyLen = len - headerLen;
    if (bodyLen == 0) return text;
    // The JSON is taken from the first '{' onward, so the bytes between the empty line and the
    // brace are not part of the dump.
    const char* brace = static_cast<const char*>(memchr(body, '{', bodyLen));
    if (!brace) return text + "[" + std::to_string(bodyLen) + " bytes, not JSON]";
    return text + redactedJsonText(brace, bodyLen - static_cast<size_t>(brace - body));
}

// Takes ownership of text, which may be null, and frees what the slot held before. The slot must
// hold null or a pointer from malloc.
void replaceText(char** slot, char* text) {
    free(*slot);
    *slot = text;
}

// Decimal value of the Content-Length header within the first len bytes, or -1.
long contentLengthIn(const char* data, size_t len) {
    // Only these two spellings are found; "CONTENT-LENGTH:", for example, gives -1. Both spellings
    // have the same length, so the skip on the next lines works for either.
    const char* header = findBytes(data, len, "Content-Length:");
    if (!header) header = findBytes(data, len, "content-length:");
    if (!header) return -1;
    const char* p = header + strlen("Content-Length:");
    const char* limit = data + len;
    while (p < limit && (*p == ' ' || *p == '\t')) ++p;
    // No sign: the value starts with a digit.
    if (p == limit || !isdigit(static_cast<unsigned char>(*p))) return -1;
    long value = 0;
    // from_chars stops at the first non-digit. For "Content-Length: 42\r\n" it gives 42 with end
    // at '\r', which passes the white-space check.
    auto [end, error] = std::from_chars(p, limit, value);
    if (error != std::errc() || end - p > 12) return -1;  // no answer comes near this
    if (end < limit && !isspace(static_cast<unsigned char>(*end))) return -1;  // "12abc" is no number
    return value;
}

// Length of the header with its empty line, or 0 when it has not ended yet.
size_t headerLength(const char* data, size_t len) {
    const char* end = findBytes(data, len, "\r\n\r\n");
    // For "HTTP/1.1 200 OK\r\n\r\n", the empty line starts at offset 15, so this returns 19.
    return end ? static_cast<size_t>(end - data) + 4 : 0;
}

int writeOut(char* out, int outSize, const char* text) {
    // snprintf returns the length it wanted. A value of outSize or more means the text was cut,
    // and that counts as failure even though out holds a terminated prefix.
    int n = snprintf(out, static_cast<size_t>(outSize), "%s", text);
    return n < 0 || n >= outSize ? -1 : n;
}

bool readIpv4(const cJSON* item, struct in_addr* addr) {
    return cJSON_IsString(item) && item->valuestring && inet_pton(AF_INET, item->valuestring, addr) == 1;
}

bool readPort(const cJSON* item, uint16_t* port) {
    // The range is checked on the double before the cast. The port is stored in network byte
    // order, as sockaddr_in expects.
    if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > 65535) return false;
    *port = htons(static_cast<uint16_t>(item->valuedouble));
    return true;
}

// One device of "ipList"; false for a missing or mistyped member.
bool readDevice(const cJSON* device, p2p_peer_entry* peer) {
    // Zeroing first leaves publicCount at 0 and the unused public slots empty, so a device without
    // "publicIpList" is still complete.
    memset(peer, 0, sizeof *peer);
    peer->privateAddr.sin_family = AF_INET;
    if (!readIpv4(cJSON_GetObjectItemCaseSensitive(device, "priIp"), &peer->privateAddr.sin_addr)) return false;
    if (!readPort(cJSON_GetObjectItemCaseSensitive(device, "priPort"), &peer->privateAddr.sin_port)) return false;
    const cJSON* nat = cJSON_GetObjectItemCaseSensitive(device, "natType");
    if (!cJSON_IsNumber(nat)) return false;
    peer->natType = nat->valueint;
    const cJSON* publics = cJSON_GetObjectItemCaseSensitive(device, "publicIpList");
    if (!publics) return true;
    if (!cJSON_IsArray(publics)) return false;
    // Entries past P2P_MAX_PEER_PUBLIC are ignored rather than refused. Any bad entry within the
    // limit refuses the whole device.
    for (const cJSON* pub = publics->child; pub && peer->publicCount < P2P_MAX_PEER_PUBLIC; pub = pub->next) {
        struct sockaddr_in* addr = &peer->publicAddr[peer->publicCount];
        addr->sin_family = AF_INET;
        if (!readIpv4(cJSON_GetObjectItemCaseSensitive(pub, "pubIp"), &addr->sin_addr)) return false;
        if (!readPort(cJSON_GetObjectItemCaseSensitive(pub, "pubPort"), &addr->sin_port)) return false;
        ++peer->publicCount;
    }
    return true;
}

// The peers of a vpnConfig answer with code 0. Nothing of ctx changes unless
// the whole answer is usable.
bool readPeers(const cJSON* root, vpn_cloud_ctx* ctx) {
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
    if (!cJSON_IsObject(result)) return false;
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(result, "p2pInfo");
    if (!cJSON_IsObject(info)) return false;
    const cJSON* sid = cJSON_GetObjectItemCaseSensitive(info, "sessionId");
    if (!cJSON_IsString(sid) || !sid->valuestring) return false;

    // Peers are parsed into a local array, so a bad device later in the list leaves ctx->peers
    // untouched. Devices past P2P_MAX_PEERS are ignored, and a missing or non-array ipList gives
    // zero peers.
    p2p_peer_entry peers[P2P_MAX_PEERS];
    int count = 0;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(info, "ipList");
    if (cJSON_IsArray(list)) {
        for (const cJSON* device = list->child; device && count < P2P_MAX_PEERS; device = device->next) {
            if (!readDevice(device, &peers[count])) return false;
            ++count;
        }
    }
    // Both copies are made before any ctx slot is touched, so an allocation failure also leaves
    // ctx as it was.
    char* sidCopy = strdup(sid->valuestring);
    char* resultText = cJSON_PrintUnformatted(result);
    if (!sidCopy || !resultText) {
        free(sidCopy);
        free(resultText);
        return false;
    }
    // The peer list is written only when the caller pointed both members at storage. The session
    // id and the result text are kept either way.
    if (ctx->peers && ctx->peerCount) {
        memcpy(ctx->peers, peers, sizeof(p2p_peer_entry) * static_cast<size_t>(count));
        *ctx->peerCount = count;
    }
    replaceText(&ctx->sessionId, sidCopy);
    replaceText(&ctx->cloudResponseJson, resultText);
    return true;
}

// The decimal number a field of the own-address text begins with; 0 for none.
int decimal(const char* field) {
    // value stays 0 when the field does not begin with a digit; "3478" gives 3478 and "x" gives 0.
    int value = 0;
    std::from_chars(field, field + strlen(field), value);
    return value;
}

cJSON* connectBody(char* const* texts, const char* addressText, const p2p_public_list* list) {
    if (!addressText) return nullptr;
    char f[5][16];
    memset(f, 0, sizeof f);
    // Each width keeps its field within its 16-byte slot. Fewer than four fields refuse the body.
    // p2pInfo takes the local IP and port from the third and fourth fields, and the NAT type from
    // the fifth when it is present (otherwise 0).
    int n = sscanf(addressText, "%15s %7s %15s %7s %7s", f[0], f[1], f[2], f[3], f[4]);
    if (n < 4) return nullptr;

    char name[256];
    char mac[32];
    memset(name, 0, sizeof name);
    memset(mac, 0, sizeof mac);
    // The result is ignored. The buffer was zeroed, so a failed lookup sends an empty name.
    GetComputerNameUtf8(name, sizeof name);
    (void)GetFirstMacAddress(mac, sizeof mac);  // none: the address is sent empty

    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "clientId", texts[P2P_TEXT_CLIENT_ID]);
    cJSON_AddStringToObject(root, "deviceType", texts[P2P_TEXT_DEVICE_TYPE]);
    cJSON_AddStringToObject(root, "encryptInfo", texts[P2P_TEXT_ENCRYPT_INFO]);
    cJSON* client = cJSON_AddObjectToObject(root, "clientInfo");
    cJSON_AddStringToObject(client, "name", name);
    cJSON_AddStringToObject(client, "mac", mac);
    cJSON_AddStringToObject(client, "version", "1.0");
    cJSON* p2p = cJSON_AddObjectToObject(root, "p2pInfo");
    cJSON_AddStringToObject(p2p, "priIp", f[2]);
    cJSON_AddNumberToObject(p2p, "priPort", decimal(f[3]));
    cJSON_AddNumberToObject(p2p, "natType", n >= 5 ? decimal(f[4]) : 0);
    cJSON* publics = cJSON_AddArrayToObject(p2p, "publicIpList");
    // The public list is capped at P2P_MAX_PUBLIC entries, and a null list gives an empty
    // "publicIpList" array.
    int count = list ? list->count : 0;
    if (count > P2P_MAX_PUBLIC) count = P2P_MAX_PUBLIC;
    for (int i = 0; i < count && publics; ++i) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "pubIp", list->ip[i]);
        cJSON_AddNumberToObject(entry, "pubPort", list->port[i]);
        cJSON_AddItemToArray(publics, entry);
    }
    return root;
}

bool hasControlCharacter(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F || *p == ' ') return true;
    return false;
}

}  // namespace

extern "C" {

void vpn_cloud_ctx_clear(vpn_cloud_ctx* ctx) {
    if (!ctx) return;
    // Passing null frees each text and leaves its pointer null, so a second clear only frees null
    // pointers.
    replaceText(&ctx->sessionId, nullptr);
    replaceText(&ctx->cloudResponseJson, nullptr);
    replaceText(&ctx->cloudErrorResult, nullptr);
}

char* _vpn_stun_cloud_build_request_body(char* const* texts, int kind, const char* addressText,
                                         const p2p_public_list* list) {
    // Both kinds need the client id and the encrypt info. Only connect also needs the device type
    // and the address text.
    if (!texts || !texts[P2P_TEXT_CLIENT_ID] || !texts[P2P_TEXT_ENCRYPT_INFO]) return nullptr;
    cJSON* root = nullptr;
    if (kind == VPN_CLOUD_REQ_CONNECT) {
        if (!texts[P2P_TEXT_DEVICE_TYPE]) return nullptr;
        root = connectBody(texts, addressText, list);
    } else if (kind == VPN_CLOUD_REQ_VPNCONFIG) {
        root = cJSON_CreateObject();
        cJSON_AddStringToObject(root, "clientId", texts[P2P_TEXT_CLIENT_ID]);
        cJSON_AddStringToObject(root, "encryptInfo", texts[P2P_TEXT_ENCRYPT_INFO]);
    }
    // An unknown kind leaves root null and returns null. The printed text is allocated by cJSON,
    // and the caller frees it; the tree itself is deleted here.
    if (!root) return nullptr;
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

int _vpn_stun_cloud_build_request(char* const* texts, int kind, const char* addressText, char* buf, int size,
                                  const p2p_public_list* list, const void* logId) {
    if (!texts || !buf || size <= 0) return -1;
    const char* host = texts[P2P_TEXT_ICE_CLOUD_URL];
    // The host goes into a header line as it is: a line break would add headers.
    if (!host || !*host || hasControlCharacter(host)) return -1;
    if (kind != VPN_CLOUD_REQ_CONNECT && kind != VPN_CLOUD_REQ_VPNCONFIG) return -1;
    char* body = _vpn_stun_cloud_build_request_body(texts, kind, addressText, list);
    if (!body) return -1;
    const char* path = kind == VPN_CLOUD_REQ_CONNECT ? "connect" : "vpnConfig";
    int n = snprintf(buf, static_cast<size_t>(size), kRequestFormat, path, host,
                     static_cast<unsigned long>(strlen(body)), body);
    free(body);
    // n is the length snprintf wanted. n >= size means buf was too small for the header and body,
    // and the request is refused rather than sent cut.
    if (n < 0 || n >= size) return -1;
    // The dump is made from the finished buffer, so the log shows the bytes that are written, with
    // the JSON secrets masked.
    std::string dump = redactedDump(buf, static_cast<size_t>(n));
    ArdWLog(kDumpModule, kDumpLevel, "[ctx: %p]\n\n<<<<<<<<<<request begin{\n%s\n>>>>>>>>>request end}\n\n\n\n", logId,
            dump.c_str());
    return n;
}

int _vpn_stun_cloud_parse_response_body(int kind, const char* body, int len, char* out, int outSize,
                                        int* cloudCode, vpn_cloud_ctx* ctx) {
    if (!body || len <= 0 || !out || outSize <= 0 || !ctx) return -1;
    // Bytes before the first '{' are skipped. Parsing is bounded by jsonLen, so the body need not
    // be terminated.
    const char* brace = static_cast<const char*>(memchr(body, '{', static_cast<size_t>(len)));
    if (!brace) return -1;
    size_t jsonLen = static_cast<size_t>(len) - static_cast<size_t>(brace - body);
    const char* failedAt = nullptr;
    cJSON* root = cJSON_ParseWithLengthOpts(brace, jsonLen, &failedAt, 0);
    if (!root) {
        std::string where;
        // On a parse failure, up to 32 bytes from where parsing stopped are logged, once that
        // point is checked to lie within the JSON.
        if (failedAt && failedAt >= brace && failedAt <= brace + jsonLen)
            where.assign(failedAt, std::min<size_t>(32, static_cast<size_t>(brace + jsonLen - failedAt)));
        ArdWLog(kLogModule, kLogLevel, "%s:%d  parse json failed: %s\n", __func__, __LINE__, where.c_str());
        return -1;
    }

    int rc = -1;
    // Any answer not matched below counts as refused. That includes a code that is not a number,
    // an unknown code, a connect with a nonzero code, and a vpnConfig with code 0 whose peers
    // could not be read. rc then stays -1 and the whole answer is kept in cloudErrorResult.
    bool refused = true;
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "errorCode");
    if (!code) code = cJSON_GetObjectItemCaseSensitive(root, "error_code");
    if (cJSON_IsNumber(code)) {
        int value = code->valueint;
        if (cloudCode) *cloudCode = value;
        if (kind == VPN_CLOUD_REQ_CONNECT && value == 0) {
            refused = false;
            // writeOut returns 4, the length of "wait", or -1 when out has fewer than 5 bytes.
            rc = writeOut(out, outSize, "wait");
        } else if (kind == VPN_CLOUD_REQ_VPNCONFIG && value == VPN_CLOUD_CODE_WAIT) {
            refused = false;
            rc = writeOut(out, outSize, "wait");
        } else if (kind == VPN_CLOUD_REQ_VPNCONFIG && value == 0 && readPeers(root, ctx)) {
            refused = false;
            out[0] = '\0';
            rc = 0;
        }
    }
    if (refused) replaceText(&ctx->cloudErrorResult, cJSON_PrintUnformatted(root));
    cJSON_Delete(root);
    return rc;
}

int _vpn_stun_cloud_parse_response(int kind, const char* data, int len, char* out, int outSize, int* cloudCode,
                                   vpn_cloud_ctx* ctx) {
    // cloudCode is reset first, so every early -1 reports 0.
    if (cloudCode) *cloudCode = 0;
    if (!data || len <= 0 || !out || outSize <= 0 || kind < VPN_CLOUD_REQ_MIN || kind > VPN_CLOUD_REQ_MAX) return -1;
    // Anything before "HTTP" is skipped, and the lengths below count from there.
    const char* http = findBytes(data, static_cast<size_t>(len), "HTTP");
    if (!http) return -1;
    size_t rest = static_cast<size_t>(len) - static_cast<size_t>(http - data);
    std::string dump = redactedDump(http, rest);
    ArdWLog(kDumpModule, kDumpLevel, "[ctx: %p]\n\n<<<<<<<<<<response begin{%d\n%s\n>>>>>>>>>>response end}\n\n\n\n",
            ctx ? ctx->logId : nullptr, len, dump.c_str());
    // Thirteen bytes cover the 12-byte compares and the three status digits at offsets 9 to 11.
    if (rest < 13) return -1;
    if (memcmp(http, "HTTP/1.1 200", 12) == 0 || memcmp(http, "HTTP/1.0 200", 12) == 0) {
        const char* end = findBytes(http, rest, "\r\n\r\n");
        if (!end) return -1;
        const char* body = end + 4;
        // Measuring bodyLen from data gives the same count as measuring from http, since the body
        // lies after both.
        int bodyLen = len - static_cast<int>(body - data);
        return _vpn_stun_cloud_parse_response_body(kind, body, bodyLen, out, outSize, cloudCode, ctx);
    }
    if (memcmp(http, "HTTP/1.1", 8) == 0 || memcmp(http, "HTTP/1.0", 8) == 0) {
        const char* code = http + 9;
        int status = 0;
        // "HTTP/1.1 404 Not Found" sets *cloudCode to -404; a status that does not begin with a
        // digit leaves it at 0.
        auto [end, error] = std::from_chars(code, code + 3, status);
        if (error == std::errc() && end == code + 3 && isdigit(static_cast<unsigned char>(code[0])) && cloudCode)
            *cloudCode = -status;
    }
    return -1;
}

long http_content_length(const char* text) {
    if (!text) return -1;
    size_t len = strlen(text);
    // When the text has an empty line, the search is kept within the header, so a
    // "Content-Length:" inside the body is not taken.
    size_t header = headerLength(text, len);
    return contentLengthIn(text, header ? header : len);
}

long http_body_length(const char* text) {
    if (!text) return 0;
    const char* end = strstr(text, "\r\n\r\n");
    // strlen counts up to the terminator, so this is the size of the body text, not the
    // Content-Length value.
    return end ? static_cast<long>(strlen(end + 4)) : 0;
}

long vpn_cloud_answer_ready(const char* data, size_t len, long* contentLength) {
    // The size limit is checked first, so a large len gives -1 even when data is null.
    if (len > VPN_CLOUD_ANSWER_MAX) return -1;
    if (!data || !contentLength) return 0;
    // The length is read only once the header is complete: a header cut in
    // the middle of its number would give a wrong one.
    size_t header = headerLength(data, len);
    if (header == 0) return 0;
    // The value is read from the header once and reused by later calls on the same answer. A
    // header with no Content-Length keeps returning 0.
    if (*contentLength < 0) *contentLength = contentLengthIn(data, header);
    if (*contentLength < 0) return 0;
    // Comparing against VPN_CLOUD_ANSWER_MAX - header avoids overflowing header + length. A
    // 200-byte header with a length of 1048400 exceeds 1048376 and gives -1.
    if (static_cast<size_t>(*contentLength) > VPN_CLOUD_ANSWER_MAX - header) return -1;
    size_t total = header + static_cast<size_t>(*contentLength);
    // The total is returned only once all of it is in data; any bytes past the total are left out
    // of the count.
    return len < total ? 0 : static_cast<long>(total);
}

}  // extern "C"
