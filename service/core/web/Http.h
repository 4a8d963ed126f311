#pragma once
// Request and response of the local web server, free of any networking types so
// that handlers and middleware compile without the Asio headers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Other };

// "GET", "POST", ... ; "OTHER" for Method::Other.
const char* methodName(Method m);

// Header fields in arrival order; names compare without regard to case and a
// name may repeat (several Set-Cookie lines).
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    bool has(std::string_view name) const;
    // The first field of that name, or an empty text.
    const std::string& get(std::string_view name) const;
    std::vector<std::string> getAll(std::string_view name) const;

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Decodes %XX escapes. Nothing when an escape is malformed or, with
// rejectNul, when it decodes to a NUL byte.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank = false,
                                         bool rejectNul = true);

struct Request {
    Method method = Method::Get;
    std::string methodName;  // as sent, e.g. "GET"
    std::string rawUrl;      // the request target as sent, query included
    std::string path;         // decoded path without the query; what the router and middleware see
    std::string query;        // raw text after "?", empty when absent
    Headers headers;
    std::string body;
    std::string remoteIpAddress;
    unsigned httpVersion = 11;  // 10 or 11
    bool keepAlive = true;

    const std::string& getHeaderValue(std::string_view name) const { return headers.get(name); }
};

struct Response {
    int code = 200;
    std::string body;
    Headers headers;

    Response() = default;
    Response(std::string text) : body(std::move(text)) {}  // NOLINT: handlers may return a text
    explicit Response(int status) : code(status) {}
    Response(int status, std::string text) : code(status), body(std::move(text)) {}

    void addHeader(std::string name, std::string value) { headers.add(std::move(name), std::move(value)); }
    void setHeader(std::string name, std::string value) { headers.set(std::move(name), std::move(value)); }
    const std::string& getHeaderValue(std::string_view name) const { return headers.get(name); }

    // Marks the answer as final: a middleware that ends it keeps the route from running.
    void end() { completed_ = true; }
    void end(std::string text) {
        body = std::move(text);
        completed_ = true;
    }
    bool isCompleted() const { return completed_; }

private:
    bool completed_ = false;
};

}  // namespace web
