#pragma once
// Set-up of the setup pages: GTK, the font alias and the desktop dpi. Nothing
// here keeps state of its own: GTK and fontconfig hold what was set up.
#include <string>

// Initialises GTK on this thread (once: a later call finds it initialised) and
// loads the font alias; false (with the reason on standard error) when no
// display can be opened.
[[nodiscard]] bool SkinInitGtk();

// Makes "Microsoft YaHei" resolve to a CJK-capable font where that family is not
// installed; needs no display. A call that finds the alias in effect does nothing.
void SkinLoadFontAlias();

namespace skin {

// The desktop's horizontal logical dpi: the "Xft.dpi" X resource of the display,
// read at each call; 96 when it is unset or there is no X display.
int DesktopDpi();

// The family that fontconfig and Pango pick for `family` (e.g. "Microsoft YaHei").
std::string ResolveFontFamily(const std::string& family);

}  // namespace skin
