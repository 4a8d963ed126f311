#include "common/Redact.h"

std::string redact(std::string_view secret) {
    // Reveal at most a quarter of the secret, and never more than 4 characters.
    size_t shown = secret.size() / 4;
    if (shown > 4) shown = 4;
    std::string out(secret.substr(0, shown));
    if (shown > 0) out += "\xE2\x80\xA6";  // ellipsis
    out += "(" + std::to_string(secret.size()) + ")";
    return out;
}
