#pragma once
// What a folder holds, to tell that nothing below it changed:
//   const auto before = fileTreeOf(folder);  ...  EXPECT_EQ(fileTreeOf(folder), before);
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "test_support/TempDir.h"

// Every entry below `top` by its path: kind and mode, owner, and the content
// of a file or the target of a link (links are not followed).
inline std::map<std::string, std::string> fileTreeOf(const std::filesystem::path& top) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
        if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(it->path(), ec).string();
        else if (S_ISREG(st.st_mode)) what += readWholeFile(it->path());
        tree[it->path().string()] = what;
    }
    return tree;
}
