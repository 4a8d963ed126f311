// URL splitting, the result mapping table, URL redaction and the address
// classes of the cloud HTTP client.
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/core/http/CloudHttpClient.h"
#include "service/core/http/HttpClient.h"

namespace {

TEST(ParseUrl, SplitsSchemeHostPortAndPath) {
    struct Case {
        std::string url;
        std::string scheme, host;
        int32_t port;
        std::string path;
    };
    const Case cases[] = {
        {"https://cloud.example", "https", "cloud.example", 443, "/"},
        {"http://cloud.example", "http", "cloud.example", 80, "/"},
        {"https://cloud.example:8443/a/b?x=1&y=2#frag", "https", "cloud.example", 8443, "/a/b?x=1&y=2#frag"},
        {"http://127.0.0.1:0/", "http", "127.0.0.1", 0, "/"},
        // A query or fragment straight after the host belongs to the path, not the host.
        {"https://cloud.example?x=1", "https", "cloud.example", 443, "/?x=1"},
        {"https://cloud.example:8443#top", "https", "cloud.example", 8443, "/#top"},
        // IPv6 literals: the address without its brackets.
        {"https://[::1]:8443/x", "https", "::1", 8443, "/x"},
        {"http://[fe80::1]", "http", "fe80::1", 80, "/"},
        // The path is kept as written.
        {"https://h/a b|{}?q=%zz", "https", "h", 443, "/a b|{}?q=%zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ParsedUrl p = parseUrl(c.url);
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
    }
}

TEST(ParseUrl, RefusesOtherSchemesAndBadPorts) {
    for (std::string url : {"HTTPS://cloud.example/", "ftp://cloud.example/", "https://cloud.example:/x",
                            "cloud.example/x", "https://", "https://user@cloud.example/", "https://a b/",
                            "https://[::1/", "https://%41/", "https://cloud.example:8a/"}) {
        SCOPED_TRACE(url);
        try {
            parseUrl(url);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid URL format: " + url);
        }
    }
    EXPECT_THROW(parseUrl("https://cloud.example:99999999999/"), std::out_of_range);
    // A request passes the same errors on.
    ProgramSettings settings("/nonexistent/QuonService.properties");
    EnvironmentEndpoints endpoints;
    CloudHttpClient client(settings, endpoints);
    EXPECT_THROW((void)client.get("ftp://cloud.example/"), std::invalid_argument);
}

TEST(HostOfUrl, AuthorityOfUrlsAndWhatStandsThereInOtherTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://cloud.example:8443/a?b#c", "cloud.example:8443"},
        {"https://cloud.example?x=1", "cloud.example"},
        {"https://[::1]:8443/x", "[::1]:8443"},
        {"https://user:secret@cloud.example/", "cloud.example"},  // no credentials in a log line
        {"cloud.example/x", "cloud.example"},
        {"", ""},
        {"https://a b/", "a b"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(hostOfUrl(url), host) << url;
}

TEST(MapHttpResult, FollowsTheTable) {
    struct Case {
        const char* name;
        HttpError error;  // used when status is 0 (no response)
        int status;
        std::string body;
        int32_t code;
        std::string message;
        std::string data;
    };
    const std::string d = "GET https://cloud.example/x";
    const Case cases[] = {
        {"connection", HttpError::Connection, 0, "", -1100013, "Failed to create HTTP client", ""},
        {"read", HttpError::Read, 0, "", -1100014, "Request timeout", ""},
        {"tls", HttpError::Tls, 0, "", -1100013, "Request failed: " + d, ""},
        {"write", HttpError::Write, 0, "", -1100013, "Request failed: " + d, ""},
        {"redirects", HttpError::ExceedRedirectCount, 0, "", -1100013, "Request failed: " + d, ""},
        {"canceled", HttpError::Canceled, 0, "", -1100013, "Request failed: " + d, ""},
        {"200", HttpError::Success, 200, "{\"a\":1}", 0, "success.", "{\"a\":1}"},
        {"200 empty", HttpError::Success, 200, "", 0, "success.", ""},
        {"401", HttpError::Success, 401, "denied", 401, "Unauthorized", ""},
        {"201", HttpError::Success, 201, "made", 201, "HTTP Error: 201", ""},
        {"204", HttpError::Success, 204, "", 204, "HTTP Error: 204", ""},
        {"404", HttpError::Success, 404, "nope", 404, "HTTP Error: 404", ""},
        {"500", HttpError::Success, 500, "boom", 500, "HTTP Error: 500", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult result = HttpResult::failed(c.error);
        if (c.status != 0) result.response = HttpResponse{c.status, {}, c.body};
        auto r = mapHttpResult(result, d);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.data, c.data);
    }
}

TEST(InternalAddress, Table) {
    struct Case {
        const char* ip;
        bool internal;
    } cases[] = {
        // Loopback, private, link-local, unspecified.
        {"127.0.0.1", true}, {"127.255.0.9", true}, {"10.1.2.3", true}, {"172.16.0.1", true}, {"172.31.255.255", true},
        {"192.168.1.1", true}, {"169.254.169.254", true}, {"0.0.0.0", true}, {"0.1.2.3", true},
        {"::1", true}, {"::", true}, {"fe80::1", true}, {"febf::1", true}, {"fc00::1", true}, {"fd12:3456::1", true},
        {"fec0::1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:169.254.1.1", true},
        {"::127.0.0.1", true},
        // Public, and neighbours of the ranges above.
        {"8.8.8.8", false}, {"172.15.255.255", false}, {"172.32.0.1", false}, {"192.169.0.1", false},
        {"169.255.0.1", false}, {"11.0.0.1", false}, {"203.0.113.10", false}, {"198.51.100.2", false},
        {"2001:db8::1", false}, {"fe00::1", false}, {"fec0::1:2", true}, {"::ffff:8.8.8.8", false},
        // Not an address at all.
        {"localhost", false}, {"", false}, {"127.0.0.1.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isInternalAddress(c.ip), c.internal) << c.ip;
}

TEST(RedactUrl, ShortensSecretQueryValuesOnly) {
    struct Case {
        std::string url, expected;
    };
    const Case cases[] = {
        {"https://h/p", "https://h/p"},
        {"https://h/p?id=5&model=x", "https://h/p?id=5&model=x"},
        {"https://h/api?currentVersion=5.15.24&accessKey=AbCdEfGhIjKlMnOpQrSt&timestamp=1",
         "https://h/api?currentVersion=5.15.24&accessKey=AbCd…(20)&timestamp=1"},
        {"https://b/o?X-Amz-Credential=AKIA123&X-Amz-Signature=deadbeefcafe&X-Amz-Expires=60#f",
         "https://b/o?X-Amz-Credential=A…(7)&X-Amz-Signature=dea…(12)&X-Amz-Expires=60#f"},
        {"https://h/v1?user=default&deviceToken=default&flag", "https://h/v1?user=default&deviceToken=d…(7)&flag"},
        {"https://h/p?token=", "https://h/p?token=(0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redactUrl(c.url), c.expected);
    }
}

}  // namespace
