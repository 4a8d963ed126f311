/*
 * Masks secret members of engine JSON before it is logged. redactJson walks the tree in place,
 * replacing string values whose member names match a list case-insensitively: key members become
 * "***" (an empty value stays empty), and other secrets take redact()'s short form.
 * redactedJsonText parses, masks and prints the text unformatted.
 */
#include "peeragent/engine/JsonRedact.h"

#include <stdlib.h>
#include <strings.h>

#include "common/Redact.h"

namespace {

// Shown by redact()'s prefix and length.
constexpr const char* kSecretMembers[] = {"clientId", "encryptInfo", "newEncryptInfo", "token"};
// Shown as "***", as the service shows a key.
constexpr const char* kKeyMembers[] = {"privateKey", "presharedKey", "accessKey"};

template <size_t N>
bool isOneOf(const char* member, const char* const (&names)[N]) {
    if (!member) return false;
    for (const char* name : names)
        if (strcasecmp(member, name) == 0) return true;
    return false;
}

}  // namespace

void redactJson(cJSON* item) {
    // Array elements have no member name, so strings directly inside arrays are never masked,
    // while objects and arrays inside them are searched.
    for (cJSON* child = item ? item->child : nullptr; child; child = child->next) {
        const bool key = cJSON_IsString(child) && isOneOf(child->string, kKeyMembers);
        if (key || (cJSON_IsString(child) && isOneOf(child->string, kSecretMembers))) {
            const char* value = child->valuestring ? child->valuestring : "";
            // For example, {"token":"abc","privateKey":""} keeps privateKey as "" and sets token
            // to redact("abc"); a null value is treated as "".
            std::string masked = !key ? redact(value) : *value ? "***" : "";
            cJSON_SetValuestring(child, masked.c_str());
        } else if (cJSON_IsObject(child) || cJSON_IsArray(child)) {
            redactJson(child);
        }
    }
}

std::string redactedJsonText(const char* text, size_t len) {
    // Only the first len bytes are parsed, and no terminating NUL is required after them.
    cJSON* root = text ? cJSON_ParseWithLengthOpts(text, len, nullptr, 0) : nullptr;
    if (!root) return "[" + std::to_string(len) + " bytes, not JSON]";
    redactJson(root);
    char* printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    std::string out = printed ? printed : "";
    free(printed);
    return out;
}
