#pragma once
// The program's icon: the mark at rest on a dark square with curved corners, drawn at any size
// that is a multiple of 16 (one cell of the mark's grid is size / 16 pixels). The window's icon
// is the 32-pixel one; the build writes the icon files from the same drawing. Pure.

#include <cstdint>
#include <vector>

namespace qv::shell {

// size × size pixels, rows top to bottom, 4 bytes a pixel: red, green, blue, alpha.
struct AppIcon {
    std::vector<uint8_t> rgba;
    uint32_t size = 0;
};

AppIcon render_app_icon(uint32_t size);

}  // namespace qv::shell
