#include "shell/tray_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "shell/mark_glyph.hpp"

namespace qv::shell {

namespace {

constexpr Rgb kBadge = kMarkGround;
constexpr Rgb kRunningDigits = kMarkInks[1];
constexpr Rgb kCrashedDigits = kMarkInks[2];

const Glyph kRunningGlyph{{
    {0,
     {{6, 1, 4, 1},
      {6, 2, 4, 1},
      {5, 3, 6, 1},
      {4, 4, 8, 1},
      {4, 5, 8, 6},
      {1, 5, 1, 4},
      {14, 5, 1, 4},
      {7, 13, 2, 2}}},
    {1, {{2, 11, 12, 2}}},
    {3, {{7, 1, 2, 1}, {5, 5, 6, 3}}},
    {0, {{6, 6, 1, 1}, {8, 6, 1, 1}}},
}};

const Glyph kCrashedGlyph{{
    {2, {{6, 2, 4, 1}, {5, 3, 6, 1}, {4, 4, 8, 1}, {4, 5, 8, 6}, {11, 14, 2, 1}, {4, 14, 1, 1}}},
    {1, {{2, 11, 12, 1}, {2, 12, 9, 1}, {12, 12, 2, 1}}},
    {3, {{5, 5, 6, 3}, {8, 10, 1, 1}, {8, 9, 1, 1}, {7, 8, 1, 1}, {9, 10, 1, 1}}},
    {2, {{5, 7, 1, 1}, {9, 7, 1, 1}}},
}};

// 5 × 9 dots a digit, one byte a row from the top; bit 4 is the leftmost column.
constexpr uint8_t kDigitFont[10][9] = {
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
    {0x04, 0x0C, 0x14, 0x04, 0x04, 0x04, 0x04, 0x04, 0x1F},
    {0x0E, 0x11, 0x11, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
    {0x0E, 0x11, 0x01, 0x01, 0x06, 0x01, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x12, 0x1F, 0x02, 0x02, 0x02},
    {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x02, 0x04, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x02, 0x0C},
};

struct Extent {
    size_t min_x;
    size_t width;  // pixels
};

// Ink-3 rectangles never widen a glyph.
Extent extent_of(const Glyph& glyph) {
    size_t min_x = SIZE_MAX, max_x = 0;
    for (const auto& layer : glyph) {
        if (layer.ink == 3) continue;
        for (const auto& r : layer.rects) {
            min_x = std::min(min_x, r.x);
            max_x = std::max(max_x, r.x + r.w - 1);
        }
    }
    return {min_x, 2 * (max_x - min_x + 1)};
}

struct Segment {
    bool counted;
    size_t count;
    const Glyph* glyph;
    Rgb digits;
};

// A counted segment adds a 16-pixel gap and 12 pixels a digit, less the last digit's 2.
size_t counted_width(size_t count) {
    return 12 * decimal_digits(count).size() + 14;
}

class Canvas {
  public:
    explicit Canvas(size_t width) : width_(width), rgba_(width * kTrayIconHeight * 4, 0) {}

    void paint(long x, long y, Rgb c) {
        if (x < 0 || y < 0 || static_cast<size_t>(x) >= width_ || y >= long{kTrayIconHeight})
            return;
        uint8_t* p = &rgba_[(static_cast<size_t>(y) * width_ + static_cast<size_t>(x)) * 4];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
    }

    // A capsule the full height whose ends are half-discs of radius 22; a hard edge.
    void badge() {
        const double right = static_cast<double>(width_) - 22;
        for (size_t y = 0; y < kTrayIconHeight; ++y)
            for (size_t x = 0; x < width_; ++x) {
                double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
                double dx = cx - std::clamp(cx, 22.0, right), dy = cy - 22;
                if (std::hypot(dx, dy) <= 22)
                    paint(static_cast<long>(x), static_cast<long>(y), kBadge);
            }
    }

    void glyph(const Glyph& g, long ox) {
        for (const auto& layer : g)
            for (const auto& r : layer.rects) {
                long left = 2 * static_cast<long>(r.x) + ox;
                if (left < 0) continue;  // skipped whole, never clipped
                for (long y = 2 * static_cast<long>(r.y) + 6;
                     y <= 2 * static_cast<long>(r.y + r.h) + 5; ++y)
                    for (long x = left; x <= left + 2 * static_cast<long>(r.w) - 1; ++x)
                        paint(x, y, kMarkInks[layer.ink]);
            }
    }

    void digit(uint8_t d, long left, Rgb c) {
        for (long r = 0; r < 9; ++r)
            for (long col = 0; col < 5; ++col) {
                if (!(kDigitFont[d][r] & (0x10 >> col))) continue;
                for (long dy = 0; dy < 2; ++dy)
                    for (long dx = 0; dx < 2; ++dx) paint(left + 2 * col + dx, 13 + 2 * r + dy, c);
            }
    }

    std::vector<uint8_t> take() { return std::move(rgba_); }

  private:
    size_t width_;
    std::vector<uint8_t> rgba_;
};

}  // namespace

std::vector<uint8_t> decimal_digits(size_t n) {
    std::vector<uint8_t> digits;
    do {
        digits.push_back(static_cast<uint8_t>(n % 10));
        n /= 10;
    } while (n > 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

TrayPicture render_tray_icon(size_t running, size_t crashed) {
    std::vector<Segment> segments;
    if (running == 0 && crashed == 0) segments.push_back({false, 0, &kRestGlyph, {}});
    if (running > 0) segments.push_back({true, running, &kRunningGlyph, kRunningDigits});
    if (crashed > 0) segments.push_back({true, crashed, &kCrashedGlyph, kCrashedDigits});

    size_t width = 0;
    for (const auto& s : segments)
        width += extent_of(*s.glyph).width + (s.counted ? counted_width(s.count) : 0) + 24;

    Canvas canvas(width);
    canvas.badge();
    long cursor = 12;
    for (const auto& s : segments) {
        Extent e = extent_of(*s.glyph);
        // The leftmost inked unit lands on the cursor.
        canvas.glyph(*s.glyph, cursor - 2 * static_cast<long>(e.min_x));
        long advance = static_cast<long>(e.width) + 24;
        if (s.counted) {
            auto digits = decimal_digits(s.count);
            for (size_t i = 0; i < digits.size(); ++i)
                canvas.digit(digits[i],
                             cursor + static_cast<long>(e.width) + 16 + 12 * static_cast<long>(i),
                             s.digits);
            advance += static_cast<long>(counted_width(s.count));
        }
        cursor += advance;
    }
    return TrayPicture{canvas.take(), static_cast<uint32_t>(width)};
}

}  // namespace qv::shell
