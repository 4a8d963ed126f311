#pragma once
class ProgramSettings;
struct StorageProtection;

// Start-up step: the files that hold or unlock the session token readable only
// by root and the product group of `protection`: mode 0640, or 0600 where the
// group does not exist. Covers the file of `settings` (QuonService.properties)
// and the machine key; the client database restricts its own files when opened.
void restrictLocalSecrets(ProgramSettings& settings, const StorageProtection& protection);
