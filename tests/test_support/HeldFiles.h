#pragma once
// Files held open by a process other than the test's, as another program or
// another local user would hold them: a fork of the test program that opens the
// files (as root, so it may open whatever the test names), then takes the user
// it is given, and keeps them open until the object goes; or a copy of
// /bin/sleep started with the files on its descriptors.
//
//   HeldFiles reader(HeldFiles::Fork, paths, O_RDONLY, 65534);
//   ASSERT_TRUE(reader.ok()) << reader.error();
#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

class HeldFiles {
public:
    enum Holder {
        Fork,   // the test program itself (same executable)
        Sleep,  // /bin/sleep: another program
    };
    // `flags` as for open(2) (O_RDONLY, O_WRONLY | O_APPEND, ...); `uid`: the
    // user the fork becomes after opening (-1: stays), ignored for Sleep.
    HeldFiles(Holder holder, const std::vector<std::filesystem::path>& files, int flags,
              uid_t uid = static_cast<uid_t>(-1));
    // Ends the holder by its pid.
    ~HeldFiles();
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;

    // True once every file is open in the holder (and it took its user).
    bool ok() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;  // the fork waits for this pipe's end
    std::string error_;
};
