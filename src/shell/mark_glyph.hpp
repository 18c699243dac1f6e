#pragma once
// The mark's pixel-art frames as the shell draws them itself (the tray's picture, the window's
// icon and the icon files): a 16 × 16 grid of cells, layers painted in order, each layer one of
// four inks. Ink 3 is the dark ground again: it punches holes into what lies below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::shell {

struct Rgb {
    uint8_t r, g, b;
};

// The dark ground the mark stands on.
inline constexpr Rgb kMarkGround{36, 42, 51};
// ink, rim, danger, and the ground.
inline constexpr std::array<Rgb, 4> kMarkInks{
    {{255, 144, 82}, {228, 232, 238}, {240, 82, 63}, kMarkGround}};

struct GlyphRect {
    size_t x, y, w, h;
};
struct GlyphLayer {
    uint8_t ink;
    std::vector<GlyphRect> rects;
};
using Glyph = std::array<GlyphLayer, 4>;

// The mark at rest: body and clapper, rim, the hanger's eye and the glass, two eyes.
inline const Glyph kRestGlyph{{
    {0, {{6, 1, 4, 1}, {6, 2, 4, 1}, {5, 3, 6, 1}, {4, 4, 8, 1}, {4, 5, 8, 6}, {7, 13, 2, 2}}},
    {1, {{2, 11, 12, 2}}},
    {3, {{7, 1, 2, 1}, {5, 5, 6, 3}}},
    {0, {{6, 6, 1, 1}, {8, 6, 1, 1}}},
}};

}  // namespace qv::shell
