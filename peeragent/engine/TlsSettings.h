#pragma once
// Hands the TLS settings of QuonService.properties to the TLS factory
// (ArdSSLManager) before a connection: "tls.extraCaFile" names a PEM file
// trusted for every host; a relative path is relative to the folder of the
// settings file; empty or missing: none.
#include <filesystem>
#include <string>

// The settings key naming the extra trusted CA file.
inline constexpr const char* kTlsExtraCaFileKey = "tls.extraCaFile";

// The extra CA file the settings name, made absolute ("" for none).
std::string TlsSettings_ExtraCaFile(const std::filesystem::path& settingsFile);

// Gives that file to ArdSSLManager::GetInstance(), which keeps it for every later connection.
void TlsSettings_Apply(const std::filesystem::path& settingsFile);
