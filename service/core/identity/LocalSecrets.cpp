/*
 * Restricts the settings file and the machine key to root and the product group. It logs once when
 * the group is missing and warns for each file it cannot restrict, unless that file does not exist
 * yet.
 */
#include "service/core/identity/LocalSecrets.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "common/SafeFormat.h"
#include "platform/ProductGroup.h"
#include "service/core/log/Logging.h"

void restrictLocalSecrets(ProgramSettings& settings, const StorageProtection& protection) {
    const std::filesystem::path& machineKey = protection.machineKeyFile;
    const std::string& group = protection.group;
    if (!platform::groupId(group))
        QLOG_INFO << safeFormat("[Main] Group \"{}\" does not exist: local secrets are readable by root only", group);
    for (const auto& file : {settings.file(), machineKey}) {
        if (platform::restrictSecretFile(file, group)) continue;
        // errno is saved at once so that the logging below cannot overwrite it before strerror
        // reads it.
        int err = errno;
        if (err == ENOENT) continue;  // the machine key is made, restricted, at its first use
        QLOG_WARNING << safeFormat("[Main] Cannot restrict access to {}: {}", file.string(), std::strerror(err));
    }
}
