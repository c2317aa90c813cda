#pragma once

namespace vt { namespace resources {

/// The background picture, a PNG file built into the program.
extern const unsigned char backgroundPng[];
/// Length of backgroundPng in bytes.
extern const int backgroundPngSize;

} }
