#pragma once
// Log copies of the engine's JSON texts, redacted as the service redacts the
// same values: keys (privateKey, presharedKey, accessKey) read "***" (nothing
// of them shown; "" stays ""), the other secret members (client id,
// encryptInfo, tokens) redact()'s short form.
#include <cjson/cJSON.h>

#include <string>

// Masks the secret members of item and everything below it, in place.
void redactJson(cJSON* item);
// The JSON text with its secrets masked, unformatted; "[N bytes, not JSON]"
// when it cannot be read.
std::string redactedJsonText(const char* text, size_t len);
