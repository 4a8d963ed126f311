#pragma once
// Secrets (tokens, client ids, keys, encryptInfo, links) never reach a log in
// the clear: a log line carries a short prefix and the length instead.
#include <string>
#include <string_view>

// "abcd…(32)": at most 4 leading characters, fewer for short secrets, then the
// length. An empty secret gives "(0)".
std::string redact(std::string_view secret);
