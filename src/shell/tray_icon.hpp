#pragma once
// The tray's picture, drawn at run time from two counts: a dark capsule 44 pixels high carrying
// a pixel-art glyph for each state present (running, crashed; idle when neither), each followed
// by its count in a pixel digit font. Pure: the same counts always give the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::shell {

inline constexpr uint32_t kTrayIconHeight = 44;

// width × 44 pixels, rows top to bottom, 4 bytes a pixel: red, green, blue, alpha.
struct TrayPicture {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;

    bool operator==(const TrayPicture&) const = default;
};

TrayPicture render_tray_icon(size_t running, size_t crashed);

// Most significant first; 0 gives {0}.
std::vector<uint8_t> decimal_digits(size_t n);

}  // namespace qv::shell
