#pragma once
// The program's own origin, quorvane://localhost/, and what it answers: the embedded front end,
// looked up by path, with its content type and the page's content security policy. Anything
// else is not found, without a body.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

inline constexpr std::string_view kScheme = "quorvane";
inline constexpr std::string_view kEntryUrl = "quorvane://localhost/";

// Script, styles, fonts and images from the page's own origin only; inline styles because the
// terminal library writes them, data: images because project logos travel as data URLs.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// True for addresses of our own origin (scheme and host exact, any path).
bool is_app_url(std::string_view url);

struct SchemeAnswer {
    int status = 404;
    std::string content_type;  // empty with 404
    std::string body;
};

// The answer to one request of the page: "/" is the entry page; query and fragment are ignored.
SchemeAnswer answer_scheme_request(std::string_view url);

// The entry page, script or style sheet: the files every load of the page asks for.
bool every_load_asks_for(std::string_view path);

// Answers made ahead of their requests. The page asks for its files while it loads and waits
// for each; decompressing them before, while its process starts, takes that off the page's way.
// Each prepared answer is handed out once: a later load (after a crash of the page) is answered
// as it asks, so the program keeps no second copy of the front end.
class PreparedAnswers {
  public:
    // Decompresses now (a few milliseconds) the files every load asks for: the entry page, its
    // script and its style sheet. Fonts and images are asked for only when drawn, if ever.
    void prepare();
    // The answer to a request: the prepared one when there is one, else made now.
    SchemeAnswer take(std::string_view url);
    // How many prepared answers wait for their request.
    size_t held() const;

  private:
    // A file already asked for keeps its key with no answer, so that a late prepare() does not
    // hold a copy nobody will ask for again.
    std::map<std::string, std::optional<SchemeAnswer>, std::less<>> ready_;
};

}  // namespace qv::shell
