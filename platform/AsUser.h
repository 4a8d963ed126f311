#pragma once
// Work on the files of the user who started an elevated run, done as that
// user: a child process drops to the user's uid, gid and groups before it
// touches anything, so whatever the user planted in their home (links to
// system folders, folders named elsewhere) meets only the user's own rights.
//
//   platform::AsUserResult r = platform::runAsInvokingUser([&](std::string& reply) {
//       reply = ...;     // read or made as the user
//       return 0;
//   });
//   if (r.code == 0) use(r.reply);
//
// Without an invoking user (a plain run, or root on its own) the task runs in
// this process: the caller is then the user. The child is forked from a
// process that may run threads: the task must keep to file calls and memory
// (no logging, no locks another thread may hold, no handle shared with the
// parent); the reply is the only way back.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/KnownFolders.h"
#include "platform/Process.h"

namespace platform {

// The invoking user's uid, gid and supplementary groups (from the account
// database); nullopt when there is no invoking user (see invokingUser).
std::optional<RunAsUser> invokingUserCredentials(const FolderSources& sources = {});

struct AsUserResult {
    int code = -1;      // the task's answer; -1 when it could not run, threw, or was ended at the limit
    std::string reply;  // what the task handed back (at most kMaxReply bytes)
    static constexpr std::size_t kMaxReply = 1 << 20;
};

using AsUserTask = std::function<int(std::string& reply)>;

// Runs `task` as the invoking user (see above) and waits for it at most
// `limit`; a child still running then is killed. The task's answer is its
// exit code, so it lies in 0..125.
// `sources` as for invokingUser.
AsUserResult runAsInvokingUser(const AsUserTask& task, std::chrono::milliseconds limit = std::chrono::seconds(60),
                               const FolderSources& sources = {});

}  // namespace platform
