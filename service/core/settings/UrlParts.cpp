#include "service/core/settings/UrlParts.h"

#include <stdexcept>

// Boost.URL compiled into this one file (no separate library needed).
#include <boost/url/src.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

namespace {

// Position where the authority ends: the first "/", "?" or "#" after `start`.
size_t authorityEnd(const std::string& url, size_t start) {
    size_t end = url.find_first_of("/?#", start);
    return end == std::string::npos ? url.size() : end;
}

}  // namespace

ParsedUrl parseUrl(const std::string& url) {
    auto invalid = [&url] { return std::invalid_argument("Invalid URL format: " + url); };
    ParsedUrl parsed;
    if (url.rfind("https://", 0) == 0) {
        parsed.scheme = "https";
    } else if (url.rfind("http://", 0) == 0) {
        parsed.scheme = "http";
    } else {
        throw invalid();
    }
    const size_t start = parsed.scheme.size() + 3;
    const size_t end = authorityEnd(url, start);
    const std::string authorityText = url.substr(start, end - start);
    auto authority = boost::urls::parse_authority(authorityText);
    if (!authority || authority->has_userinfo()) throw invalid();
    // A host written with escapes is not what a resolver can be asked for.
    std::string host(authority->encoded_host_address());
    if (host.empty() || host.find('%') != std::string::npos) throw invalid();
    if (authority->has_port()) {
        std::string port(authority->port());
        if (port.empty()) throw invalid();
        parsed.port = std::stoi(port);  // std::out_of_range beyond int32
    } else {
        parsed.port = parsed.scheme == "https" ? 443 : 80;
    }
    parsed.host = std::move(host);
    std::string rest = url.substr(end);
    parsed.path = rest.empty() || rest[0] != '/' ? "/" + rest : rest;
    return parsed;
}

std::string hostOfUrl(const std::string& url) {
    auto scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string authority = url.substr(start, authorityEnd(url, start) - start);
    // A user name or password never reaches a log line.
    auto parsed = boost::urls::parse_authority(authority);
    if (parsed && parsed->has_userinfo()) return std::string(parsed->encoded_host_and_port());
    return authority;
}

std::optional<std::string> queryParameter(const std::string& url, const std::string& name) {
    size_t question = url.find('?');
    if (question == std::string::npos) return std::nullopt;
    size_t fragment = url.find('#', question);
    // A copy of the query alone: the parsed view must not reach past it.
    const std::string text =
        url.substr(question + 1, fragment == std::string::npos ? std::string::npos : fragment - question - 1);
    auto params = boost::urls::parse_query(text);
    if (!params) return std::nullopt;
    for (auto param : *params) {
        if (param.key != name) continue;
        if (!param.has_value) return std::string();
        return std::string(param.value);
    }
    return std::nullopt;
}
