#include "terminal/ansi.hpp"

#include <algorithm>

namespace qv {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// Length of the UTF-8 character starting at in[i]; a byte that does not begin a well-formed
// character counts as one, so malformed input still advances.
size_t char_len(std::string_view in, size_t i) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0xC2 || lead >= 0xF5) return 1;
    const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len > in.size()) return 1;
    for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80) return 1;
    }
    return len;
}

bool is_csi_final(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x40 && b <= 0x7E;
}

// The xterm 256-colour table: the first 16 stay palette indices, the rest become RGB.
void set_indexed(AnsiStyle& s, bool foreground, uint16_t value) {
    static constexpr uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
    const uint8_t n = static_cast<uint8_t>(value & 0xFF);
    auto& index = foreground ? s.fg : s.bg;
    auto& rgb = foreground ? s.fg_rgb : s.bg_rgb;
    if (n < 16) {
        index = n;
        rgb.reset();
        return;
    }
    if (n < 232) {
        const int i = n - 16;
        rgb = Rgb{kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]};
    } else {
        const auto v = static_cast<uint8_t>(8 + 10 * (n - 232));
        rgb = Rgb{v, v, v};
    }
    index.reset();
}

void set_rgb(AnsiStyle& s, bool foreground, uint16_t r, uint16_t g, uint16_t b) {
    auto clamp = [](uint16_t v) { return static_cast<uint8_t>(std::min<uint16_t>(v, 255)); };
    (foreground ? s.fg_rgb : s.bg_rgb) = Rgb{clamp(r), clamp(g), clamp(b)};
    (foreground ? s.fg : s.bg).reset();
}

// Applies one SGR parameter list to `s`.
void apply_sgr(AnsiStyle& s, const std::vector<uint16_t>& params) {
    const size_t count = params.size();
    for (size_t k = 0; k < count; ++k) {
        const uint16_t p = params[k];
        if (p == 38 || p == 48) {
            const bool fg = p == 38;
            if (k + 1 >= count) continue;
            if (params[k + 1] == 2) {
                if (k + 4 >= count) return;  // too few components: the rest is skipped
                set_rgb(s, fg, params[k + 2], params[k + 3], params[k + 4]);
                k += 4;
            } else if (params[k + 1] == 5) {
                if (k + 2 >= count) return;
                set_indexed(s, fg, params[k + 2]);
                k += 2;
            }
            continue;  // any other next value is read as a code of its own
        }
        switch (p) {
            case 0:
                s = AnsiStyle{};
                break;
            case 1:
                s.bold = true;
                break;
            case 2:
                s.dim = true;
                break;
            case 3:
                s.italic = true;
                break;
            case 4:
                s.underline = true;
                break;
            case 7:
                s.reverse = true;
                break;
            case 21:
            case 22:
                s.bold = s.dim = false;
                break;
            case 23:
                s.italic = false;
                break;
            case 24:
                s.underline = false;
                break;
            case 27:
                s.reverse = false;
                break;
            case 39:
                s.fg.reset(), s.fg_rgb.reset();
                break;
            case 49:
                s.bg.reset(), s.bg_rgb.reset();
                break;
            default:
                if (p >= 30 && p <= 37)
                    s.fg = p - 30, s.fg_rgb.reset();
                else if (p >= 90 && p <= 97)
                    s.fg = p - 82, s.fg_rgb.reset();
                else if (p >= 40 && p <= 47)
                    s.bg = p - 40, s.bg_rgb.reset();
                else if (p >= 100 && p <= 107)
                    s.bg = p - 92, s.bg_rgb.reset();
                break;
        }
    }
}

// The walk of parse_ansi: output text, the open run and the finished spans.
class AnsiWalk {
  public:
    explicit AnsiWalk(const AnsiStyle& style) : run_style_(style) {}

    void text(std::string_view chars) {
        out_.append(chars);
        run_.append(chars);
    }

    void sgr(std::string_view params) {
        AnsiStyle next = run_style_;
        apply_sgr(next, params.empty() ? std::vector<uint16_t>{0} : parse_sgr_params(params));
        if (next == run_style_) return;
        close_run();
        run_style_ = next;
    }

    AnsiText finish(AnsiStyle& style) {
        close_run();
        style = run_style_;
        const bool all_plain = std::all_of(spans_.begin(), spans_.end(),
                                           [](const StyledSpan& s) { return s.style.plain(); });
        if (all_plain) spans_.clear();
        return AnsiText{std::move(out_), std::move(spans_)};
    }

  private:
    void close_run() {
        if (run_.empty()) return;
        spans_.push_back(StyledSpan{std::move(run_), run_style_});
        run_.clear();
    }

    std::string out_;
    std::string run_;
    AnsiStyle run_style_;
    std::vector<StyledSpan> spans_;
};

}  // namespace

std::vector<uint16_t> parse_sgr_params(std::string_view params) {
    std::vector<uint16_t> values;
    size_t pos = 0;
    while (true) {
        const size_t semi = params.find(';', pos);
        std::string_view field = params.substr(
            pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        if (!field.empty() && field.front() == '+') field.remove_prefix(1);
        uint32_t value = 0;
        bool good = !field.empty();
        for (char c : field) {
            if (c < '0' || c > '9') {
                good = false;
                break;
            }
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > 65535) {
                good = false;
                break;
            }
        }
        values.push_back(good ? static_cast<uint16_t>(value) : 0);
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    return values;
}

AnsiText parse_ansi(std::string_view in, AnsiStyle& style) {
    if (style.plain() && in.find(kEsc) == std::string_view::npos) {
        return AnsiText{std::string(in), {}};
    }
    AnsiWalk walk(style);
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        if (in[i] != kEsc) {
            const size_t len = char_len(in, i);
            walk.text(in.substr(i, len));
            i += len;
            continue;
        }
        if (++i >= n) break;  // a lone ESC at the end
        const char kind = in[i];
        if (kind == '(' || kind == ')' || kind == '*' || kind == '+') {
            // Character-set designation: the ESC, this and one more character.
            if (++i < n) i += char_len(in, i);
        } else if (kind == '[') {
            const size_t params = ++i;
            while (i < n && !is_csi_final(in[i])) ++i;
            if (i >= n) break;  // a partial sequence is dropped
            if (in[i] == 'm') walk.sgr(in.substr(params, i - params));
            ++i;
        } else if (kind == ']') {
            ++i;
            bool ended_input = true;
            while (i < n) {
                if (in[i] == kBel) {
                    ++i;
                    ended_input = false;
                    break;
                }
                if (in[i] == kEsc) {
                    if (++i >= n) break;
                    // ESC \ ends the string; ESC and anything else ends it too, and that
                    // character goes back to the main walk.
                    if (in[i] == '\\') ++i;
                    ended_input = false;
                    break;
                }
                ++i;
            }
            if (ended_input) break;
        } else {
            i += char_len(in, i);
        }
    }
    return walk.finish(style);
}

std::vector<std::string> plain_output_lines(std::string_view text, size_t limit) {
    std::vector<std::string> lines;
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;  // no empty line after a final LF
    bool more = !text.empty();
    while (more && lines.size() < limit) {
        const size_t lf = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view line = text.substr(begin, end - begin);
        // The CR before an LF goes with it.
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
        AnsiStyle fresh;
        lines.push_back(parse_ansi(line, fresh).text);
        more = lf != std::string_view::npos;
        end = more ? lf : 0;
    }
    return lines;
}

OrderedJson to_json(const StyledSpan& span) {
    const AnsiStyle& s = span.style;
    OrderedJson j = OrderedJson::object();
    j["text"] = span.text;
    if (s.fg) j["fg"] = *s.fg;
    if (s.bg) j["bg"] = *s.bg;
    if (s.fg_rgb) j["fg_rgb"] = {(*s.fg_rgb)[0], (*s.fg_rgb)[1], (*s.fg_rgb)[2]};
    if (s.bg_rgb) j["bg_rgb"] = {(*s.bg_rgb)[0], (*s.bg_rgb)[1], (*s.bg_rgb)[2]};
    if (s.bold) j["bold"] = true;
    if (s.dim) j["dim"] = true;
    if (s.italic) j["italic"] = true;
    if (s.underline) j["underline"] = true;
    if (s.reverse) j["reverse"] = true;
    return j;
}

}  // namespace qv
