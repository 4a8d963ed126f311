#pragma once
// Where the service keeps a downloaded installer, relative to the program
// folder. The service downloads it there and names it on "/topic/vpn/install";
// the desktop program starts nothing but this file.
#include <string>

// The Linux installer carries no ".exe".
inline const std::string installerFolderName = "temp";
inline const std::string installerFileName = "Quon setup";
inline const std::string installerRelativePath = "./files/temp/Quon setup";
