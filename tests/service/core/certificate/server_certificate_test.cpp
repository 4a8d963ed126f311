#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "service/core/settings/ServerCertificate.h"
#include "service/core/log/Logging.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

struct Capture : qlog::ILogHandler {
    std::vector<std::string> lines;
    void log(const std::string& m, qlog::LogLevel) override { lines.push_back(m); }
    bool has(const std::string& s) const {
        for (auto& l : lines)
            if (l == s) return true;
        return false;
    }
    // A pair made "29 days" ago by the clock may read 28 whole days once a second
    // has passed: accept either.
    bool hasExpiring() const {
        for (auto& l : lines)
            if (l == "[Main] Certificate is expiring in 29 days, threshold is 30" ||
                l == "[Main] Certificate is expiring in 28 days, threshold is 30")
                return true;
        return false;
    }
};

X509* loadCert(const fs::path& p) {
    std::string pem = readWholeFile(p);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
}

std::string serialOf(const fs::path& p) {
    X509* c = loadCert(p);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(c), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(c);
    return s;
}

struct CertFixture : ::testing::Test {
    TempDir dir;
    Capture cap;
    CertificateParams small;
    fs::path crt() { return dir.path() / "QuonService.crt"; }
    fs::path key() { return dir.path() / "QuonService.key"; }
    void SetUp() override {
        small.keyBits = 2048;
        qlog::logger::setHandler(&cap);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
    }
    void TearDown() override { qlog::logger::setHandler(nullptr); }
    // A pair valid for `days` days.
    void writePair(int days) {
        CertificateParams p = small;
        p.validityDays = days;
        ASSERT_TRUE(generateCertificate(crt(), key(), p));
    }
};

}  // namespace

TEST_F(CertFixture, FreshFolderGeneratesDefaultCertificate) {
    ASSERT_TRUE(ensureServerCertificateIn(dir.path()));  // default subject and validity, 4096-bit key
    EXPECT_TRUE(cap.has("[Main] CERTIFICATE not found. Generating..."));
    EXPECT_TRUE(cap.has("[Main] Generate CERTIFICATE Success."));
    X509* c = loadCert(crt());
    ASSERT_NE(c, nullptr);
    char subject[512], issuer[512];
    X509_NAME_oneline(X509_get_subject_name(c), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(c), issuer, sizeof issuer);
    EXPECT_STREQ(subject, "/C=US/ST=ardprovince/L=ardcity/O=ardenta/OU=velmar/CN=ardenta/emailAddress=ardenta");
    EXPECT_STREQ(issuer, subject);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
    EXPECT_EQ(days, 730);
    EXPECT_EQ(X509_get_version(c), 2);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(c)), 4096);
    X509_free(c);
    EXPECT_NE(readWholeFile(key()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS #8, unencrypted
    struct stat st {};
    ASSERT_EQ(stat(key().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(certificateMatchesKey(crt(), key()));
}

TEST_F(CertFixture, KeepOrRenewTable) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool renewed;
        const char* line;
    } cases[] = {
        {"31 days left", [&] { writePair(31); }, false, "[Main] CERTIFICATE exists and is still valid."},
        {"29 days left", [&] { writePair(29); }, true, ""},
        {"expired", [&] { writePair(-1); }, true, "[Main] CERTIFICATE exists but is expired or expiring soon. Regenerating..."},
        {"not PEM", [&] { writePair(100); std::ofstream(crt()) << "garbage"; }, true, "[Main] Failed to parse certificate"},
        {"key missing", [&] { writePair(100); fs::remove(key()); }, true, "[Main] CERTIFICATE not found. Generating..."},
        {"cert missing", [&] { writePair(100); fs::remove(crt()); }, true, "[Main] CERTIFICATE not found. Generating..."},
        {"key of another pair", [&] {
             writePair(100);
             fs::rename(key(), dir.path() / "old.key");
             writePair(100);
             fs::rename(dir.path() / "old.key", key());
         }, true, "[Main] CERTIFICATE key does not match the certificate. Regenerating..."},
    };
    for (const auto& c : cases) {
        fs::remove(crt());
        fs::remove(key());
        c.prepare();
        std::string before = readWholeFile(crt());
        cap.lines.clear();
        ASSERT_TRUE(ensureServerCertificateIn(dir.path(), small)) << c.name;
        EXPECT_TRUE(*c.line ? cap.has(c.line) : cap.hasExpiring()) << c.name;
        EXPECT_EQ(readWholeFile(crt()) != before, c.renewed) << c.name;
        EXPECT_TRUE(checkCertificateExpiry(crt())) << c.name;
        EXPECT_TRUE(certificateMatchesKey(crt(), key())) << c.name;
    }
}

TEST_F(CertFixture, RenewalsGetDifferentSerials) {
    writePair(100);
    std::string first = serialOf(crt());
    writePair(100);
    EXPECT_NE(serialOf(crt()), first);
}

TEST_F(CertFixture, UnwritableFolderFailsAndKeepsNothingHalfWritten) {
    if (geteuid() == 0) {
        // root writes anywhere: make the target names folders instead.
        fs::create_directories(crt());
        fs::create_directories(key());
    } else {
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(ensureServerCertificateIn(dir.path(), small));
    EXPECT_TRUE(cap.has("[Main] Generate CERTIFICATE Error."));
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(dir.path() / "QuonService.key.tmp"));
}
