#include "peeragent/engine/JsonRedact.h"

#include <stdlib.h>
#include <strings.h>

#include "common/Redact.h"

namespace {

constexpr const char* kSecretKeys[] = {"clientId",     "encryptInfo", "newEncryptInfo", "privateKey",
                                       "presharedKey", "token",       "accessKey"};

bool isSecretKey(const char* key) {
    if (!key) return false;
    for (const char* s : kSecretKeys)
        if (strcasecmp(key, s) == 0) return true;
    return false;
}

}  // namespace

void redactJson(cJSON* item) {
    for (cJSON* child = item ? item->child : nullptr; child; child = child->next) {
        if (cJSON_IsString(child) && isSecretKey(child->string)) {
            std::string masked = redact(child->valuestring ? child->valuestring : "");
            cJSON_SetValuestring(child, masked.c_str());
        } else if (cJSON_IsObject(child) || cJSON_IsArray(child)) {
            redactJson(child);
        }
    }
}

std::string redactedJsonText(const char* text, size_t len) {
    cJSON* root = text ? cJSON_ParseWithLengthOpts(text, len, nullptr, 0) : nullptr;
    if (!root) return "[" + std::to_string(len) + " bytes, not JSON]";
    redactJson(root);
    char* printed = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    std::string out = printed ? printed : "";
    free(printed);
    return out;
}
