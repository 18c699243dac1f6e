// The tray's picture, checked against the widths and pixels its drawing rules give.

#include "shell/tray_icon.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qv::shell {
namespace {

using Pixel = std::array<uint8_t, 4>;

constexpr Pixel kClear{0, 0, 0, 0};
constexpr Pixel kBadge{36, 42, 51, 255};
constexpr Pixel kOrange{255, 144, 82, 255};
constexpr Pixel kLight{228, 232, 238, 255};
constexpr Pixel kRed{240, 82, 63, 255};

Pixel at(const TrayPicture& p, uint32_t x, uint32_t y) {
    const uint8_t* b = &p.rgba[(y * p.width + x) * 4];
    return {b[0], b[1], b[2], b[3]};
}

// The columns in which anything but the badge or nothing is painted.
std::pair<uint32_t, uint32_t> inked_columns(const TrayPicture& p) {
    uint32_t first = p.width, last = 0;
    for (uint32_t y = 0; y < kTrayIconHeight; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            Pixel px = at(p, x, y);
            if (px == kClear || px == kBadge) continue;
            first = std::min(first, x);
            last = std::max(last, x);
        }
    return {first, last};
}

TEST(TrayIcon, TheWidthFollowsTheSegmentsAndTheirDigits) {
    struct Case {
        size_t running, crashed;
        uint32_t width;
    } cases[] = {{0, 0, 48},  {1, 0, 78},    {0, 1, 74},   {1, 1, 152},
                 {12, 0, 90}, {100, 0, 102}, {3, 10, 164}, {1234, 0, 114}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.running << ", " << c.crashed);
        TrayPicture p = render_tray_icon(c.running, c.crashed);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.rgba.size(), size_t{c.width} * kTrayIconHeight * 4);
    }
    EXPECT_EQ(render_tray_icon(3, 10), render_tray_icon(3, 10));
}

TEST(TrayIcon, TheBadgeIsAHardEdgedCapsule) {
    for (auto counts : {std::pair<size_t, size_t>{0, 0}, {1, 1}, {1234, 0}}) {
        TrayPicture p = render_tray_icon(counts.first, counts.second);
        SCOPED_TRACE(p.width);
        for (uint32_t y = 0; y < kTrayIconHeight; ++y)
            EXPECT_EQ(at(p, 0, y), y >= 17 && y <= 26 ? kBadge : kClear) << "row " << y;
        for (uint32_t x = 0; x < p.width; ++x)
            EXPECT_EQ(at(p, x, 0), x >= 17 && x <= p.width - 18 ? kBadge : kClear) << "col " << x;
        for (uint32_t y = 0; y < kTrayIconHeight; ++y)
            for (uint32_t x = 0; x < p.width; ++x) {
                uint8_t alpha = at(p, x, y)[3];
                ASSERT_TRUE(alpha == 0 || alpha == 255);
            }
    }
}

TEST(TrayIcon, GlyphsAndDigitsLandInTheirCells) {
    // Idle: the glyph spans columns 12 to 35; its ink-3 cut shows the badge inside the body.
    TrayPicture idle = render_tray_icon(0, 0);
    EXPECT_EQ(inked_columns(idle), (std::pair<uint32_t, uint32_t>{12, 35}));
    // Unit (4, 5) of the body is orange; unit (6, 5) lies in the cut; unit (6, 6) is an eye.
    EXPECT_EQ(at(idle, 12 + 2 * (4 - 2), 6 + 2 * 5), kOrange);
    EXPECT_EQ(at(idle, 12 + 2 * (6 - 2), 6 + 2 * 5), kBadge);
    EXPECT_EQ(at(idle, 12 + 2 * (6 - 2), 6 + 2 * 6), kOrange);
    EXPECT_EQ(at(idle, 12 + 2 * (2 - 2), 6 + 2 * 11), kLight);

    // (1, 1): the running digit at 56, the crashed glyph at 90, its digit at 130..139.
    TrayPicture both = render_tray_icon(1, 1);
    EXPECT_EQ(inked_columns(both), (std::pair<uint32_t, uint32_t>{12, 139}));
    // The running glyph's side stroke (unit 1, 5) is its leftmost ink.
    EXPECT_EQ(at(both, 12, 6 + 2 * 5), kOrange);
    // Digit 1: rows 0x04 0x0C 0x14 0x04 ... 0x1F, two pixels a dot, from row 13.
    EXPECT_EQ(at(both, 56 + 2 * 2, 13), kLight);
    EXPECT_EQ(at(both, 56 + 2 * 1, 13), kBadge);
    EXPECT_EQ(at(both, 56 + 2 * 0, 13 + 2 * 8 + 1), kLight);
    EXPECT_EQ(at(both, 56 + 2 * 4 + 1, 13 + 2 * 8), kLight);
    // Crashed glyph: its leftmost unit x = 2 lands on column 90; the bar is light, the body red.
    EXPECT_EQ(at(both, 90, 6 + 2 * 11), kLight);
    EXPECT_EQ(at(both, 90 + 2 * (4 - 2), 6 + 2 * 5), kRed);
    EXPECT_EQ(at(both, 130 + 2 * 2, 13), kRed);
    EXPECT_EQ(at(both, 130 + 2 * 4 + 1, 30), kRed);

    // Every digit of a long count is drawn: 1234 has its "4" (0x02 at the top) at 56 + 36.
    TrayPicture many = render_tray_icon(1234, 0);
    EXPECT_EQ(at(many, 56 + 36 + 2 * 3, 13), kLight);
    EXPECT_EQ(at(many, 56 + 36 + 2 * 2, 13), kBadge);
    EXPECT_EQ(inked_columns(many).second, 56u + 36 + 9);
}

TEST(TrayIcon, DecimalDigitsMostSignificantFirst) {
    EXPECT_EQ(decimal_digits(0), (std::vector<uint8_t>{0}));
    EXPECT_EQ(decimal_digits(7), (std::vector<uint8_t>{7}));
    EXPECT_EQ(decimal_digits(1204), (std::vector<uint8_t>{1, 2, 0, 4}));
    EXPECT_EQ(decimal_digits(18446744073709551615u).size(), 20u);
}

}  // namespace
}  // namespace qv::shell
