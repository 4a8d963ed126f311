#pragma once
// What a ServiceProgram's database holds, read as the desktop program reads it:
// over Database with the protection of the program's settings (its machine key).
#include <optional>
#include <string>

#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TestStorage.h"

struct StoredIdentity {
    std::string clientId;
    std::string token;  // the client cache's "frontend_context", read back plain
    std::optional<std::string> language;
};

inline StoredIdentity readStored(const ServiceProgram& f) {
    Database db(f.database(), StorageProtection::inFolder(f.dir.path()));
    StoredIdentity s;
    if (auto row = db.getClientInfo()) s.clientId = row->clientId;
    auto cached = db.getClientCache({"frontend_context"});
    if (!cached.empty()) s.token = cached[0].value;
    s.language = db.getLanguage();
    return s;
}
