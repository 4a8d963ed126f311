#pragma once
// The installer's resources as a GResource bundle: "<type>/<id>" under
// "/com/ardenta/quon/Install", with "HTML" for pages and "SETUPFILES" for
// files; a page kept per language adds "/<language id>".
#include <memory>
#include <string>

#include "setup/common/ResourceModule.h"

// The bundle this program carries (section ".quon_payload"); null when it
// cannot be read.
std::shared_ptr<const ResourceModule> PayloadResources();

// A bundle from a file (tests); null when it cannot be read.
std::shared_ptr<const ResourceModule> LoadResourceBundle(const std::string& path);
