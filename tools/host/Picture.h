// The screen as a picture: an SVG drawn from the parameter surface by the places of ScreenLayout.h,
// and a PNG made from it by rsvg-convert (Debian's librsvg2-bin), run as a child process. Every
// placed item is a group carrying its parameter's enumerator name and role (data-param,
// data-role) around a rectangle of class "box", so the live page and tests find what they press
// and where it sits.
#pragma once

#include "Host.h"

#include <string>

namespace kvohost
{
// The picture as SVG text.
std::string svg (const Surface& surface);

// Writes the picture to `path`, SVG or PNG by the name's extension; an empty text on success,
// else the reason.
std::string writePicture (const Surface& surface, const std::string& path);
} // namespace kvohost
