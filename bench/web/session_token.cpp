// Prints the session token of a QuonService program folder as the desktop
// program reads it (the client database, unprotected with that folder's
// settings and machine key), for benchmarks of the routes behind the cookie.
//
// Run:  session_token <program folder>    (exit 1 while there is none yet)
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <program folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    try {
        Database db(folder / "vpn_client.db", StorageProtection::inFolder(folder));
        auto cached = db.getClientCache({"frontend_context"});
        if (cached.empty() || cached[0].value.empty()) return 1;
        std::cout << cached[0].value << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "cannot read the session token: " << e.what() << "\n";
        return 1;
    }
}
