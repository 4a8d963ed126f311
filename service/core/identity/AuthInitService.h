#pragma once
// The client id: names this installation towards the cloud. Generated once, on
// the first start, from the machine's facts and the time, stored protected in
// the client database and used ever after. Never logged in the clear.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/MachineInfo.h"
#include "service/core/util/OperationResponse.h"

class Database;

class AuthInitService {
public:

    // Over the client database; new ids are made from the machine facts that
    // `sources` reads. Logs "AuthInitService initialized".
    explicit AuthInitService(Database& db, platform::MachineFactSources sources = {});
    AuthInitService(const AuthInitService&) = delete;
    AuthInitService& operator=(const AuthInitService&) = delete;

    // Code 0 with the stored id, or with a new one once it is saved; -10 when
    // the new id could not be saved; -2 after an exception. A stored id that
    // cannot be unprotected (another machine's database, a missing, damaged or
    // replaced machine key) counts as none: a new id replaces it in its row.
    // -10 when the stored row cannot be read: no new id is made then.
    [[nodiscard]] OperationResponse<std::string> getOrGenerateClientId();
    // The id of the first client_info row; nullopt without a row, when its id
    // cannot be unprotected, or on an exception.
    std::optional<std::string> loadClientId();
    [[nodiscard]] bool saveClientId(const std::string& clientId);

private:
    std::optional<std::string> loadClientId(bool& unreadable);

    Database& db_;
    const platform::MachineFactSources sources_;
};

// A new client id: 32 upper-case hex digits (see clientIdFrom).
std::string generateClientId(const platform::MachineFactSources& sources = {});
// The id of `machineInfo` at `unixMillis`: the first half of the SHA-256 of
// the machine information directly followed by the decimal milliseconds, upper-cased.
std::string clientIdFrom(const std::string& machineInfo, uint64_t unixMillis);

// The machine's hardware facts joined without separator; when none can be
// read, the host name; when that cannot be read either, "DEFAULT_MACHINE".
std::string getMachineInfo(const platform::MachineFactSources& sources = {});

// The first 32 lower-case hex digits of the SHA-256 of `text`; "" on failure.
std::string sha256Hex(const std::string& text);
