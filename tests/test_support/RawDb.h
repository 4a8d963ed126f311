#pragma once
// A second, independent connection for looking at what is really stored.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // The first column of the first row, "<none>" when there is none.
    std::string one(const std::string& sql);
    bool exec(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};
