#pragma once

#include <FL/Enumerations.H>

namespace vt { namespace ui {

/// Colour of the main buttons and of the progress bar's filling (red 255, green 40, blue 40).
inline constexpr Fl_Color ACCENT_COLOUR = 0xFF282800u;
/// Colour of the secondary buttons (red, green and blue 64).
inline constexpr Fl_Color GREY_COLOUR = 0x40404000u;

} }
