#include "shell/app_icon.hpp"

#include <cassert>

#include "shell/mark_glyph.hpp"

namespace qv::shell {

AppIcon render_app_icon(uint32_t size) {
    assert(size >= 16 && size % 16 == 0);
    AppIcon icon{std::vector<uint8_t>(size_t{size} * size * 4, 0), size};
    auto paint = [&](uint32_t x, uint32_t y, Rgb c) {
        uint8_t* p = &icon.rgba[(size_t{y} * size + x) * 4];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
    };
    // Corners of radius 7/32 of the side, cut with a hard edge.
    const double n = size, radius = n * 7 / 32;
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x) {
            double cx = x + 0.5, cy = y + 0.5;
            double qx = cx < radius ? radius - cx : (cx > n - radius ? cx - (n - radius) : 0);
            double qy = cy < radius ? radius - cy : (cy > n - radius ? cy - (n - radius) : 0);
            if (qx * qx + qy * qy <= radius * radius) paint(x, y, kMarkGround);
        }
    const uint32_t cell = size / 16;
    for (const auto& layer : kRestGlyph)
        for (const auto& r : layer.rects)
            for (uint32_t y = r.y * cell; y < (r.y + r.h) * cell; ++y)
                for (uint32_t x = r.x * cell; x < (r.x + r.w) * cell; ++x)
                    paint(x, y, kMarkInks[layer.ink]);
    return icon;
}

}  // namespace qv::shell
