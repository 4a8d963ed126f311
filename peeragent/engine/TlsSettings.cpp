/*
 * Resolves the tls.extraCaFile setting to an absolute path and hands it to the TLS manager.
 */
#include "peeragent/engine/TlsSettings.h"

#include <filesystem>

#include "common/Properties.h"
#include "platform/ardcommon/ArdSSLManager.h"

std::string tlsExtraCaFile(ProgramSettings& settings) {
    auto value = settings.get(kTlsExtraCaFileKey);
    if (!value || value->empty()) return {};
    std::filesystem::path p(*value);
    // A relative value such as "ca.pem" is resolved in the settings file's folder, not the working
    // directory.
    if (p.is_relative()) p = settings.file().parent_path() / p;
    return p.string();
}

void applyTlsSettings(ProgramSettings* settings, ArdSSLManager& tls) {
    if (settings) tls.SetExtraCaFile(tlsExtraCaFile(*settings));
}
