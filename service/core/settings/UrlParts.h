#pragma once
// The parts of the http(s) URLs the service works with: the cloud's base URLs,
// the addresses it hands out, and the query parameters of presigned URLs.
#include <cstdint>
#include <optional>
#include <string>

struct ParsedUrl {
    std::string scheme;
    std::string host;  // an IPv6 address without its brackets
    int32_t port = 0;
    std::string path;  // "/" when the URL has none; query and fragment stay in it
};

// Splits "http(s)://host[:port][/path][?query][#fragment]" (scheme in lower
// case; no user name; the path kept as written). Throws std::invalid_argument
// "Invalid URL format: <url>", or std::out_of_range for a port beyond int32.
ParsedUrl parseUrl(const std::string& url);

// The authority (host[:port]) of an http(s) URL: what stands after "://" (or
// from the start) up to the first "/", "?" or "#", without a user name and
// password.
std::string hostOfUrl(const std::string& url);

// The value of the first query parameter named exactly `name`, as written (not
// decoded); none when the URL has no such parameter or no readable query.
std::optional<std::string> queryParameter(const std::string& url, const std::string& name);
