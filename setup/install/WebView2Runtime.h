#pragma once
// The runtime the installed programs need: every Debian package they link
// (the WebKitGTK web view of the desktop program among them), as listed at
// build time from the programs' needed libraries, less what every Debian
// system has. Found by its package state, installed through apt from the
// machine's own sources when missing. apt verifies what it installs; nothing
// downloaded is run by the installer itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr const char* kWebViewPackage = "libwebkit2gtk-4.1-0";
// The list's resource (SETUPFILES) in the installer: one package a line.
inline constexpr uint16_t kRuntimePackagesId = 137;
// The error message of the progress page and its kinds.
inline constexpr unsigned kInstallErrorMessage = 5160;
inline constexpr int kErrorWebViewDownload = 6;
inline constexpr int kErrorWebViewInstall = 7;
inline constexpr int kErrorWebViewMissing = 8;

inline constexpr const char* kWebViewHelpPage = "https://webkitgtk.org/";
inline constexpr const char* kFeedbackPage = "https://www.ardenta.example/feedback";

// Time allowed to each package-manager command.
inline constexpr std::chrono::minutes kPackageCommandTimeout{30};

// Sends a message to the progress page and waits until it is handled.
using PageMessageSender = std::function<std::intptr_t(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)>;

// The packages of the installer's list (blank lines and "#" lines left out;
// names that are no Debian package name are dropped); the web view package
// alone when the installer carries no list.
std::vector<std::string> RuntimePackages();
// The listed packages that dpkg does not report installed.
std::vector<std::string> MissingRuntimePackages();
// True when every listed package is installed.
bool IsWebView2Installed();

// True when the runtime is present at the end. When packages are missing:
// refresh the package lists, download them (progress 0 to 8 with apt's
// status), install them (8 to 10) and look again; a failing step sends
// kInstallErrorMessage with its kind, sets the progress text and opens a help
// page as the invoking user. Runs on the install worker.
bool EnsureWebView2Runtime(const PageMessageSender& page);
