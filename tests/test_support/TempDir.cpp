/*
 * Makes a unique folder under the system temp directory with mkdtemp and removes it recursively on
 * destruction, ignoring errors.
 */
#include "test_support/TempDir.h"

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quon-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readWholeFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
