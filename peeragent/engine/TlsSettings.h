#pragma once
// Hands the TLS settings of QuonService.properties to a TLS factory
// (ArdSSLManager, the engine's own) before a connection: "tls.extraCaFile" names a PEM file
// trusted for every host; a relative path is relative to the folder of the
// settings file; empty or missing: none.
#include <string>

class ArdSSLManager;
class ProgramSettings;

// The settings key naming the extra trusted CA file.
inline constexpr const char* kTlsExtraCaFileKey = "tls.extraCaFile";

// The extra CA file `settings` names, made absolute ("" for none).
std::string tlsExtraCaFile(ProgramSettings& settings);

// Gives that file to `tls`; null settings leave the factory as it is.
void applyTlsSettings(ProgramSettings* settings, ArdSSLManager& tls);
