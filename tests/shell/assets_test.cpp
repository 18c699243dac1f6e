// The embedded front end against the build folder it was made from, and what the program's
// origin answers for each address.

#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "shell/scheme.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = QUORVANE_UI_DIST;

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string served(std::string_view path) {
    auto answer = answer_scheme_request("quorvane://localhost" + std::string(path));
    EXPECT_EQ(answer.status, 200) << path;
    return answer.body;
}

TEST(EmbeddedAssets, EveryFileOfTheBuildFolderIsServedByteForByte) {
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(kDist))
        if (e.is_regular_file())
            on_disk.insert("/" + fs::relative(e.path(), kDist).generic_string());
    std::set<std::string> embedded;
    for (const auto& a : embedded_assets()) embedded.insert(std::string(a.path));
    ASSERT_EQ(embedded, on_disk);
    for (const auto& path : on_disk) {
        std::string expected = file_bytes(kDist / path.substr(1));
        EXPECT_EQ(served(path), expected) << path;
        EXPECT_LE(find_asset(path)->compressed_size, expected.size() + 16) << path;
    }
}

TEST(EmbeddedAssets, ShapeOfTheFrontEnd) {
    ASSERT_NE(find_asset("/index.html"), nullptr);
    // Everything under /assets/ carries the build's content hash in its name.
    std::regex hashed(R"(/assets/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
    size_t scripts = 0, styles = 0;
    for (const auto& a : embedded_assets()) {
        std::string path(a.path);
        if (path == "/index.html") continue;
        EXPECT_TRUE(std::regex_match(path, hashed)) << path;
        scripts += path.ends_with(".js");
        styles += path.ends_with(".css");
    }
    EXPECT_EQ(scripts, 1u);
    EXPECT_EQ(styles, 1u);
}

TEST(EmbeddedAssets, EveryPathThePageRefersToIsThere) {
    // The entry page names the script, the stylesheet and the icon; the stylesheet the fonts.
    std::regex ref(R"(/assets/[A-Za-z0-9_.-]+\.[a-z0-9]+)");
    std::set<std::string> referenced;
    for (const auto& a : embedded_assets()) {
        std::string path(a.path);
        if (!path.ends_with(".html") && !path.ends_with(".css") && !path.ends_with(".js")) continue;
        std::string text = served(path);
        for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it)
            referenced.insert(it->str());
    }
    EXPECT_FALSE(referenced.empty());
    for (const auto& path : referenced) EXPECT_NE(find_asset(path), nullptr) << path;
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-AbCd1234.js", "text/javascript; charset=utf-8"},
        {"/assets/index-AbCd1234.css", "text/css; charset=utf-8"},
        {"/assets/mark-rest-AbCd1234.svg", "image/svg+xml"},
        {"/assets/IBMPlexMono-Regular-AbCd1234.woff2", "font/woff2"},
        {"/assets/no-extension", "application/octet-stream"},
        {"/assets.dir/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
    // A module script served as anything but a script does not run.
    for (const auto& a : embedded_assets()) {
        if (!a.path.ends_with(".js")) continue;
        EXPECT_EQ(answer_scheme_request("quorvane://localhost" + std::string(a.path)).content_type,
                  "text/javascript; charset=utf-8");
    }
}

TEST(OwnOrigin, AnswersByAddress) {
    std::string index = file_bytes(kDist / "index.html");
    struct Case {
        const char* url;
        int status;
        bool index;
    } cases[] = {
        {"quorvane://localhost/", 200, true},
        {"quorvane://localhost", 200, true},
        {"quorvane://localhost/index.html", 200, true},
        {"quorvane://localhost/?x=1#top", 200, true},
        {"quorvane://localhost/index.html?v=2", 200, true},
        {"quorvane://localhost/missing.js", 404, false},
        {"quorvane://localhost/assets/", 404, false},
        {"quorvane://localhost/../index.html", 404, false},
        {"quorvane://localhost.evil/", 404, false},
        {"quorvane://other/index.html", 404, false},
        {"https://localhost/index.html", 404, false},
    };
    for (const auto& c : cases) {
        auto a = answer_scheme_request(c.url);
        EXPECT_EQ(a.status, c.status) << c.url;
        if (c.index) {
            EXPECT_EQ(a.body, index) << c.url;
        }
        if (c.status == 404) {
            EXPECT_TRUE(a.body.empty()) << c.url;
            EXPECT_TRUE(a.content_type.empty()) << c.url;
        }
    }
}

TEST(OwnOrigin, PreparedAnswersAreTheFilesAndALaterLoadIsAnsweredToo) {
    PreparedAnswers answers;
    answers.prepare();
    // Twice: the first load takes the prepared answers, a reload gets them made anew.
    for (int load = 0; load < 2; ++load) {
        for (const auto& a : embedded_assets()) {
            std::string url = "quorvane://localhost" + std::string(a.path);
            auto answer = answers.take(url);
            EXPECT_EQ(answer.status, 200) << url;
            EXPECT_EQ(answer.content_type, content_type_for(a.path)) << url;
            EXPECT_EQ(answer.body, file_bytes(kDist / std::string(a.path.substr(1)))) << url;
        }
        EXPECT_EQ(answers.take("quorvane://localhost/").body, file_bytes(kDist / "index.html"));
    }
    EXPECT_EQ(answers.take("quorvane://localhost/missing.js").status, 404);
    EXPECT_EQ(answers.take("quorvane://localhost.evil/index.html").status, 404);
}

TEST(OwnOrigin, AFileAskedForBeforeThePreparationIsNotHeldAfterIt) {
    PreparedAnswers answers;
    EXPECT_EQ(answers.take("quorvane://localhost/").body, file_bytes(kDist / "index.html"));
    answers.prepare();
    size_t documents = 0;
    for (const auto& a : embedded_assets()) documents += every_load_asks_for(a.path);
    EXPECT_EQ(documents, 3u) << "the entry page, one script, one style sheet";
    EXPECT_EQ(answers.held(), documents - 1);
    for (const auto& a : embedded_assets())
        answers.take("quorvane://localhost" + std::string(a.path));
    EXPECT_EQ(answers.held(), 0u);
}

TEST(OwnOrigin, OnlyOurSchemeAndHostAreOurs) {
    EXPECT_TRUE(is_app_url("quorvane://localhost/"));
    EXPECT_TRUE(is_app_url("quorvane://localhost/assets/x.js"));
    EXPECT_FALSE(is_app_url("quorvane://localhost.evil/"));
    EXPECT_FALSE(is_app_url("quorvane://localhost:8080/"));
    EXPECT_FALSE(is_app_url("quorvane://evil/"));
    EXPECT_FALSE(is_app_url("https://example.invalid/"));
    EXPECT_FALSE(is_app_url("about:blank"));
    EXPECT_FALSE(is_app_url(""));
}

}  // namespace
}  // namespace qv::shell
