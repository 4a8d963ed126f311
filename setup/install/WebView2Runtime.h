#pragma once
// The web view runtime the desktop program needs (the WebKitGTK 4.1 library
// package): found by its package state, installed through the package
// manager when missing. apt verifies what it installs; nothing downloaded is
// run by the installer itself.
#include <chrono>
#include <cstdint>
#include <functional>

inline constexpr const char* kWebViewPackage = "libwebkit2gtk-4.1-0";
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

// True when dpkg reports the package installed with a version.
bool IsWebView2Installed();

// True when the runtime is present at the end. When it is missing: download
// the package (progress 0, then 8), install it (10) and look again; a failing
// step sends kInstallErrorMessage with its kind, sets the progress text and
// opens a help page as the invoking user. Runs on the install worker.
bool EnsureWebView2Runtime(const PageMessageSender& page);
