#pragma once
// What an icon body from the cloud may be before the service stores it, serves
// it or hands it to the web application: a raster image recognised by its
// first bytes, or an SVG document that carries no script.
//
// The SVG test is a bounded scan of the text, not an XML parser: it refuses
// whatever it cannot judge (another encoding than ASCII-compatible UTF-8, a
// document type with its own declarations, markup that does not end).
#include <string_view>

enum class IconImageKind { None, Png, Jpeg, Gif, Bmp, Webp, Svg };

// The kind of `bytes`; None when they are no image this service accepts.
IconImageKind iconImageKind(std::string_view bytes);

// True for an SVG document (its first element is <svg>, no document type
// declarations of its own) with no script in it: no script, foreignObject,
// iframe, embed, object, handler or listener element, no attribute named
// on..., and no javascript: or vbscript: address anywhere (character
// references decoded, case, blanks and control characters ignored).
bool isScriptFreeSvg(std::string_view text);
