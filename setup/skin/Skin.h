#pragma once
// Process-wide set-up of the setup pages: GTK, the font alias and the desktop dpi.
#include <string>

// Initialises GTK once on this thread and loads the font alias; false (with the
// reason on standard error) when no display can be opened.
bool SkinInitGtk();

// Makes "Microsoft YaHei" resolve to a CJK-capable font where that family is not
// installed; needs no display. Runs once; later calls do nothing.
void SkinLoadFontAlias();

// The desktop's horizontal logical dpi: the "Xft.dpi" X resource of the display,
// read at each call; 96 when it is unset or there is no X display. A value set
// with ArdSetDesktopDpiOverride (tests) wins; 0 removes the override.
int ArdDesktopDpi();
void ArdSetDesktopDpiOverride(int dpi);

// The family that fontconfig and Pango pick for `family` (e.g. "Microsoft YaHei").
std::string ArdResolveFontFamily(const std::string& family);
