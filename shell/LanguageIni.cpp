/*
 * Writes the chosen interface language id to the language file under the user's roaming
 * application-data folder. It creates the folder chain first and reports each outcome on the
 * standard streams.
 */
#include "shell/LanguageIni.h"

#include <fstream>
#include <iostream>

#include "platform/KnownFolders.h"

namespace desktop {

bool writeLanguageIni(const std::string& id, const std::filesystem::path& roamingAppData) {
    namespace fs = std::filesystem;
    const fs::path appData =
        roamingAppData.empty() ? platform::knownFolder(platform::KnownFolder::RoamingAppData) : roamingAppData;
    // A relative path would place the file under the working directory.
    if (appData.empty() || !appData.is_absolute()) {
        std::cerr << "Failed to get AppData path." << std::endl;
        return false;
    }
    // The maker's folder is made too: on this system no installer has made it.
    const fs::path folder = appData / "Ardenta" / "Quon";
    if (!platform::makeUserFolders(folder)) {
        std::cerr << "Failed to create directory: " << folder.string() << std::endl;
        return false;
    }
    const fs::path file = folder / kLanguageIniName;
    // The file is opened binary and truncating, so it holds exactly the id with no line-end
    // conversion.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "Failed to open file: " << file.string() << std::endl;
        return false;
    }
    out << id;
    // Closing flushes the buffer, and checking the stream afterwards catches a write that failed
    // during that flush.
    out.close();
    if (!out) {
        std::cerr << "Failed to write file: " << file.string() << std::endl;
        return false;
    }
    std::cout << "Successfully wrote to file: " << file.string() << std::endl;
    return true;
}

}  // namespace desktop
