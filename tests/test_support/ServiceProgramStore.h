#pragma once
// What a ServiceProgram's database holds, read as the desktop program reads it:
// over Database and the protect layer with the program's settings and machine key.
#include <optional>
#include <string>

#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "test_support/ServiceProgram.h"

struct StoredIdentity {
    std::string clientId;
    std::string token;  // the client cache's "frontend_context", read back plain
    std::optional<std::string> language;
};

inline StoredIdentity readStored(const ServiceProgram& f) {
    ProgramSettings::instance().useFile(f.settingsFile());
    platform::setMachineKeyFile(f.machineKey());
    Database db(f.database());
    StoredIdentity s;
    if (auto row = db.getClientInfo()) s.clientId = row->clientId;
    auto cached = db.getClientCache({"frontend_context"});
    if (!cached.empty()) s.token = cached[0].value;
    s.language = db.getLanguage();
    return s;
}
