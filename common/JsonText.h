#pragma once
// JSON text in and out for the messages that cross program boundaries: texts
// from outside are parsed with a nesting bound, and records are written compact
// with sorted keys and raw UTF-8.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// Deep enough for every message we exchange (the cloud's VPN configuration nests
// about six levels); anything deeper is refused rather than recursed into later.
inline constexpr int kJsonMaxDepth = 64;

// Parses a JSON text. Fails with nlohmann::json::parse_error for bad syntax,
// ill-formed UTF-8 and nesting deeper than maxDepth containers, or with
// nlohmann::json::out_of_range for a number beyond double range. Error texts
// never quote the input: it may hold keys or tokens.
nlohmann::json parseJsonText(std::string_view text, int maxDepth = kJsonMaxDepth);

// Compact text, members in ascending byte order of their keys, non-ASCII as raw
// UTF-8. A string that is not valid UTF-8 fails with type_error 316.
std::string toJsonText(const nlohmann::json& value);

// The same text for log lines: ill-formed bytes become U+FFFD; never throws
// (an empty text if even that fails).
std::string toLogJsonText(const nlohmann::json& value) noexcept;
