// The program's update plug-in against a loopback server: manifests and archives signed at test
// time with minisign, every way a transfer or a signature can go wrong, HTTPS with a CA of the
// test's own, and installs that fail before anything of the program folder is replaced.

#include "update/release_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "release_server.hpp"
#include "services/service_start.hpp"
#include "support/programs.hpp"
#include "update/release_archive.hpp"
#include "update_fixture.hpp"
#include "updater_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Body = test::ReleaseServer::Body;
using Route = test::ReleaseServer::Route;

// Runs the updater over the real plug-in and compares the JSON of the status in which it settles.
// The fixture fills an old program folder, points the settings at a loopback server and signs what
// that server offers; a test then checks, downloads and, in the install test, finishes the
// attempt. Each case builds its updater before it starts the check, because that step also clears
// the shell's recorded events. The HTTPS test puts its files on a python child instead. The
// release check and the exec in place are called directly, without an updater.
const std::string kManifestPath = "/updates/latest.json";

// The seed is fixed, so each run gets the same bytes, the low eight bits of each draw. The result
// is no archive, yet the percent tests reach ready with it: downloading and verifying look at the
// bytes and their signature, not at what is packed inside.
std::string random_bytes(size_t n) {
    std::mt19937_64 rng(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Gives one line of name and hash for each entry, so an added, missing, renamed or altered file
// changes the text. The names are sorted because a directory iterator promises no order. Modes are
// not covered, and the folder is taken to hold plain files.
std::string folder_digest(const fs::path& folder) {
    std::string text;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) text += n + ":" + sha256_hex(test::read_text(folder / n)) + "\n";
    return text;
}

class ReleasePluginTest : public test::UpdaterFixture {
  protected:
    // The base comes first because the program folder lies inside its temporary directory. The
    // folder starts out with a complete old release, so an install has something it could damage.
    void SetUp() override {
        UpdaterFixture::SetUp();
        ASSERT_TRUE(server.ok());
        fs::create_directories(program_folder());
        for (const auto& e : test::release_entries("#!/bin/sh\necho old\n")) {
            test::write_text(program_folder() / e.name, e.content);
        }
    }

    // The folder has a parent of its own, app, with nothing else in it. The install test lists
    // that parent to find anything left behind.
    fs::path program_folder() const { return dir.path() / "app" / "quorvane"; }

    // Returns a fresh copy that a test may alter before it hands it to new_updater. Against the
    // current version 0.1.8 an offer of 1.4.0 is newer, and an offer of 0.1.8 ends as up-to-date.
    ReleaseSettings settings() const {
        ReleaseSettings s;
        s.endpoint = server.url(kManifestPath);
        s.public_key = key.public_key();
        s.current_version = "0.1.8";
        s.program_folder = program_folder();
        s.allow_http = true;
        return s;
    }
    // A fresh updater over the real plug-in; the events of earlier ones are forgotten.
    void new_updater(ReleaseSettings s) {
        shell->clear();
        // Attempts are counted afresh with each updater, which is why each case of a table can
        // expect the id update-1.
        updater = std::make_shared<Updater>(std::make_shared<ReleasePlugin>(std::move(s)));
    }

    // Serves `served` as the archive of `version`, with a manifest whose signature is made by
    // `signer` over `signed_bytes` with the trusted comment "quorvane <comment_version>".
    void offer(const std::string& version, const std::string& signed_bytes, Route served = {},
               const test::SigningKey* signer = nullptr, std::string comment_version = "",
               bool legacy = false) {
        // An untouched Route stands for the signed bytes themselves. A case that serves something
        // else, such as a 404 or a flipped byte, brings its own body, and the signature still
        // covers signed_bytes. A 200 with an empty body therefore cannot be offered through here.
        if (served.body.empty() && served.status == 200) served.body = signed_bytes;
        const auto& k = signer ? *signer : key;
        std::string sig =
            k.sign(signed_bytes,
                   "quorvane " + (comment_version.empty() ? version : comment_version), legacy);
        // The path depends on the version alone, so a second offer of 1.4.0 replaces the archive
        // of the case before it.
        std::string path = "/releases/quorvane-" + version + ".tar.gz";
        server.route(path, std::move(served));
        server.route(kManifestPath,
                     Route{200, test::manifest_text(version, server.url(path), sig)});
    }

    // Returns the JSON of the status where the attempt came to rest, or a short phrase if a step
    // was refused, so that a refusal shows up in the caller's comparison. A check that ends in
    // up-to-date or error is returned as it is and no download is tried.
    std::string check_and_download() {
        if (!begin_update_check(shell, updater, CheckOrigin::Manual)) return "check refused";
        std::string after_check = settled_in({"available", "up-to-date", "error"});
        if (statuses().back()["kind"] != "available") return after_check;
        if (!install_update(shell, updater)) return "download refused";
        return settled_in({"ready", "error"});
    }

    test::ReleaseServer server;
    // The key whose public half goes into the settings. Signatures are made with it unless offer
    // is given another signer.
    test::SigningKey key;
};

TEST_F(ReleasePluginTest, TheCheckReadsTheManifestOverHttp) {
    const std::string archive = test::make_archive(test::release_entries("new"));
    struct Case {
        const char* what;
        // Called inside the loop, after the new updater is made. All cases share one server, so
        // each of them has to replace the manifest route left by the case before.
        std::function<void()> serve;
        std::string outcome;
    } cases[] = {
        {"a newer version", [&] { offer("1.4.0", archive); },
         R"({"kind":"available","version":"1.4.0"})"},
        {"the running version", [&] { offer("0.1.8", archive); }, R"({"kind":"up-to-date"})"},
        {"no entry for this platform",
         [&] {
             // The manifest is well formed and names a newer version, but its entry is for a
             // platform called other. That counts as nothing to install, not as an error.
             server.route(kManifestPath,
                          Route{200, test::manifest_text("1.4.0", "https://h/r", "c2ln", "other")});
         },
         R"({"kind":"up-to-date"})"},
        {"404",
         [&] {
             server.route(kManifestPath, Route{404, "missing"});
         },
         R"({"kind":"error","stage":"check","version":null,"attempt_id":null,"retry":"check"})"},
        {"500",
         [&] {
             server.route(kManifestPath, Route{500, "broken"});
         },
         R"({"kind":"error","stage":"check","version":null,"attempt_id":null,"retry":"check"})"},
        {"not JSON",
         [&] {
             server.route(kManifestPath, Route{200, "<html>"});
         },
         R"({"kind":"error","stage":"check","version":null,"attempt_id":null,"retry":"check"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        new_updater(settings());
        c.serve();
        ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
        EXPECT_EQ(settled_in({"available", "up-to-date", "error"}), c.outcome);
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The first request on record is the one the first case made, so this looks at a plain
    // manifest fetch.
    EXPECT_EQ(requests.front().path, kManifestPath);
    EXPECT_EQ(requests.front().accept, "application/json");

    // Plain http is for the test's server only: the program as built speaks https alone.
    auto https_only = settings();
    https_only.allow_http = false;
    new_updater(https_only);
    // The last case left a manifest that is not JSON. A good offer is put back so that the error
    // below can come from the http address and not from the content.
    offer("1.4.0", archive);
    ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
    EXPECT_EQ(
        settled_in({"available", "up-to-date", "error"}),
        R"({"kind":"error","stage":"check","version":null,"attempt_id":null,"retry":"check"})");
}

// The stage in the error tells how far the attempt got: a transfer that fails ends in download,
// while bytes that arrive whole but do not match their signature or version end in verify. Both
// offer a new download as the retry.
TEST_F(ReleasePluginTest, EveryBrokenTransferOrSignatureEndsTheAttempt) {
    const std::string archive = test::make_archive(test::release_entries("new"));
    std::string flipped = archive;
    // One bit changes and the length stays the same, so the transfer itself succeeds and the
    // signature has to catch it.
    flipped[flipped.size() / 2] ^= 0x01;
    // A valid key pair that the settings do not name.
    test::SigningKey stranger;
    const std::string download_error =
        R"({"kind":"error","stage":"download","version":"1.4.0","attempt_id":"update-1","retry":"download"})";
    const std::string verify_error =
        R"({"kind":"error","stage":"verify","version":"1.4.0","attempt_id":"update-1","retry":"download"})";
    const std::string ready =
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":false,"blocked_by":[]})";
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string outcome;
        // The default is 512 times 2 to the 20th, or 536870912 bytes, far above the test archive.
        // The cap case sets 100 bytes and serves the same good archive, so size is the one thing
        // wrong with it.
        uint64_t cap = uint64_t{512} << 20;
    } cases[] = {
        {"with Content-Length", [&] { offer("1.4.0", archive); }, ready},
        {"chunked",
         [&] {
             // The body has to be given here although it equals the signed bytes, since the Route
             // is written out to choose its form.
             offer("1.4.0", archive, Route{200, archive, Body::Chunked});
         },
         ready},
        {"close-delimited",
         [&] {
             offer("1.4.0", archive, Route{200, archive, Body::CloseDelimited});
         },
         ready},
        {"legacy signature", [&] { offer("1.4.0", archive, {}, nullptr, "", true); }, ready},
        {"404",
         [&] {
             offer("1.4.0", archive, Route{404, "gone"});
         },
         download_error},
        {"500",
         [&] {
             offer("1.4.0", archive, Route{500, "broken"});
         },
         download_error},
        {"an early close",
         [&] {
             // The header announces the full length but half the body follows. A client that took
             // the close for the end would go on to verify and report the wrong stage.
             offer("1.4.0", archive, Route{200, archive, Body::CutOff});
         },
         download_error},
        {"over the cap", [&] { offer("1.4.0", archive); }, download_error, 100},
        {"a flipped byte",
         [&] {
             // The signature is made over archive while flipped is what gets served.
             offer("1.4.0", archive, Route{200, flipped});
         },
         verify_error},
        {"the wrong key", [&] { offer("1.4.0", archive, {}, &stranger); }, verify_error},
        {"another version named", [&] { offer("1.4.0", archive, {}, nullptr, "1.3.0"); },
         verify_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = settings();
        s.max_release_bytes = c.cap;
        new_updater(s);
        c.serve();
        EXPECT_EQ(check_and_download(), c.outcome);
        if (c.outcome == ready) {
            // A ready attempt fetched the manifest first and the archive after it, so the last
            // request is the archive's.
            EXPECT_EQ(server.requests().back().accept, "application/octet-stream");
        }
    }
}

// With a chunked body the total size is unknown while the bytes arrive, so no percent can be
// worked out. The exact list of kinds also shows that the updater then reports downloading once
// and does not repeat it for each piece.
TEST_F(ReleasePluginTest, WithoutContentLengthThePercentStaysNullUntilVerifying) {
    const std::string archive = random_bytes(1 << 20);
    offer("1.4.0", archive, Route{200, archive, Body::Chunked});
    new_updater(settings());
    // The first 16 characters run up to and including the comma after the kind, which is enough to
    // tell ready from an error.
    ASSERT_EQ(check_and_download().substr(0, 16), R"({"kind":"ready",)");
    std::vector<std::string> kinds;
    for (const auto& s : statuses()) {
        kinds.push_back(s["kind"]);
        if (s["kind"] == "downloading") {
            EXPECT_TRUE(s["percent"].is_null());
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"checking", "available", "downloading", "verifying",
                                               "ready"}));
}

TEST_F(ReleasePluginTest, PercentsRiseAndEndAtAHundred) {
    // Eight MiB give the transfer enough pieces for several different percents to be seen on the
    // way.
    const std::string archive = random_bytes(8 << 20);
    offer("1.4.0", archive);
    new_updater(settings());
    ASSERT_EQ(check_and_download().substr(0, 16), R"({"kind":"ready",)");
    std::vector<int> percents;
    for (const auto& s : statuses()) {
        // A downloading status may carry a null percent, and such a status says nothing about the
        // order checked here.
        if (s["kind"] == "downloading" && !s["percent"].is_null()) percents.push_back(s["percent"]);
    }
    ASSERT_GE(percents.size(), 3u);
    // Whole percents from 0 to 100 allow 101 different values. More would mean that some were sent
    // twice.
    EXPECT_LE(percents.size(), 101u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Sorted and without equal neighbours means strictly rising: 10, 10, 11 would pass the check
    // above and fail here.
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents.back(), 100);
}

// ----- HTTPS ----------------------------------------------------------------------------------

// python3's http.server behind TLS with a certificate for 127.0.0.1 from a CA made here.
class HttpsServer {
  public:
    // Makes the authority, then the server's key and request, then the certificate signed by that
    // authority, and starts python last because it loads the certificate and key at once. The
    // files lie in the caller's directory, which has to outlive this object.
    explicit HttpsServer(const fs::path& dir) : root_(dir / "www") {
        fs::create_directories(root_ / "updates");
        auto p = [&](const char* name) { return (dir / name).string(); };
        // The last option leaves the private keys unencrypted, so neither openssl nor python stops
        // to ask for a passphrase.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        // Puts the key options right behind the subcommand, so req -x509 becomes req -newkey ec
        // and so on, then -x509. The list must hold at least the subcommand.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.begin() + 1, ec.begin(), ec.end());
            return args;
        };
        test::run_tool("openssl", with({"req", "-x509", "-keyout", p("ca.key"), "-out", p("ca.pem"),
                                        "-days", "1", "-subj", "/CN=qv test CA"}));
        // Without -x509 this yields a signing request and not a certificate; the authority signs
        // it two steps below.
        test::run_tool("openssl", with({"req", "-keyout", p("srv.key"), "-out", p("srv.csr"),
                                        "-subj", "/CN=127.0.0.1"}));
        // A client matches an address in the URL against the IP entries of the alternative names.
        // The common name alone would not do for 127.0.0.1.
        test::write_text(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
        test::run_tool("openssl", {"x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"),
                                   "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p("srv.pem"),
                                   "-days", "1", "-extfile", p("ext")});
        ca_ = p("ca.pem");

        SpawnOptions o;
        o.program = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        // With -c, argv[0] is the option itself, so the three paths start at index 1. Port 0 lets
        // the system choose a free port, and the script prints it. The flush matters because
        // output to a pipe is buffered, and serve_forever would keep the line back while the
        // constructor waits.
        o.args = {"-c", R"(
import functools, http.server, ssl, sys
root, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)",
                  root_.string(), p("srv.pem"), p("srv.key")};
        o.out = Stdio::pipe();
        auto spawned = spawn_process(o);
        if (!spawned) {
            // The ASSERT macros cannot be used in a constructor. After this failure the port stays
            // 0 and the child invalid, which the destructor allows for.
            ADD_FAILURE() << spawned.error();
            return;
        }
        child_ = std::move(spawned->child);
        std::string line;
        char c;
        pollfd pf{spawned->out.get(), POLLIN, 0};
        // Reads one byte at a time up to the line end and waits at most ten seconds for each. If
        // python ends early or stays silent the loop stops with what it has; an empty line turns
        // into port 0 and fails the check below.
        while (line.find('\n') == std::string::npos && ::poll(&pf, 1, 10000) > 0 &&
               ::read(spawned->out.get(), &c, 1) == 1) {
            line += c;
        }
        port_ = std::atoi(line.c_str());
        EXPECT_GT(port_, 0) << "the HTTPS server did not start";
    }
    // The script serves without end, so it has to be killed before the wait can return. The wait
    // then reaps it.
    ~HttpsServer() {
        if (child_.valid()) {
            child_.kill();
            (void)child_.wait();
        }
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    const std::string& ca_file() const { return ca_; }
    void put(const std::string& path, const std::string& bytes) {
        // The leading slash has to go: joining a path with an absolute one drops the left side,
        // and the file would land outside the served folder. For /releases/r.tar.gz the folder
        // releases is made first.
        fs::create_directories((root_ / path.substr(1)).parent_path());
        test::write_text(root_ / path.substr(1), bytes);
    }

  private:
    fs::path root_;
    std::string ca_;
    Child child_;
    int port_ = 0;
};

TEST_F(ReleasePluginTest, HttpsWithTheTestsOwnCertificateAuthority) {
    HttpsServer https(dir.path());
    const std::string archive = test::make_archive(test::release_entries("new"));
    https.put("/releases/r.tar.gz", archive);
    // The manifest points at the same HTTPS server, so both the check and the download pass
    // through TLS.
    https.put(kManifestPath, test::manifest_text("1.4.0", https.url("/releases/r.tar.gz"),
                                                 key.sign(archive, "quorvane 1.4.0")));
    auto s = settings();
    s.endpoint = https.url(kManifestPath);
    // With plain http forbidden, ready also proves that neither transfer fell back to it.
    s.allow_http = false;
    s.ca_file = https.ca_file();
    new_updater(s);
    EXPECT_EQ(
        check_and_download(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":false,"blocked_by":[]})");

    // Without that CA the server is not trusted.
    s.ca_file.reset();
    new_updater(s);
    // The manifest is the first thing fetched, so the refused certificate shows as a failed check,
    // before there is an attempt or a known version.
    EXPECT_EQ(
        check_and_download(),
        R"({"kind":"error","stage":"check","version":null,"attempt_id":null,"retry":"check"})");
}

// ----- Installs that cannot go ahead ----------------------------------------------------------

std::string the_bridge() {
    // The real bridge from the build directory. Packed under the program's name it loads without
    // trouble, so it takes the start check to find it out.
    return test::read_text(std::string(QUORVANE_BINARY_DIR) + "/quorvane-mcp");
}

// The check before the swap names the program that would not start and why; the same programs
// unbroken pass it.
TEST(ReleaseStarts, EachProgramLoadsHereAndAnswersItsCheck) {
    test::TempDir dir;
    const std::string program = test::release_program("exit 1\n", false);
    // What script_program makes passes as an ELF program, unlike the bare shell script in one of
    // the cases below, and it runs the given commands.
    const std::string bridge = test::script_program("echo quorvane-mcp 0.1.0\n");
    // Generous, so that a slow machine does not turn a good program into a timeout. The case that
    // sleeps for a minute brings a limit of its own.
    constexpr std::chrono::milliseconds kLimit{20000};
    struct Case {
        const char* what;
        std::string program, bridge;
        const char* refusal;  // part of the error; null: accepted
        // The fields with defaults come last so that a row may leave them out. Initialisers go in
        // order, so a row with its own keeper has to state the limit as well.
        std::chrono::milliseconds limit = kLimit;
        std::string keeper = test::built_keeper();
    } cases[] = {
        {"the programs of this machine", program, bridge, nullptr},
        // Linked dynamically, the keeper is asked of its loader as the two others are.
        {"a keeper linked dynamically", program, bridge, nullptr, kLimit,
         test::script_program("echo quorvane-keeper " QUORVANE_VERSION "\n")},
        // It must be ours, and run: one that loads is not enough.
        {"a keeper that is /bin/true", program, bridge,
         "quorvane-keeper --version: it did not answer \"quorvane-keeper " QUORVANE_VERSION "\"",
         kLimit, test::read_text("/bin/true")},
        {"a keeper that only exits 1", program, bridge, "quorvane-keeper --version: exit code 1",
         kLimit, test::script_program("exit 1\n")},
        {"a keeper of another release", program, bridge,
         "quorvane-keeper --version: it did not answer", kLimit,
         test::script_program("echo quorvane-keeper 0.0.1\n")},
        {"a keeper naming a missing loader", program, bridge, "quorvane-keeper names the loader ",
         kLimit, test::with_missing_loader(bridge)},
        {"a keeper needing a library but naming no loader", program, bridge,
         "quorvane-keeper needs a library but names no dynamic loader", kLimit,
         test::without_loader(bridge)},
        {"a keeper for another machine", program, bridge,
         "quorvane-keeper is a program for another machine", kLimit,
         test::for_another_machine(test::built_keeper())},
        {"a program needing a newer C library", test::with_newer_c_library(program), bridge,
         "quorvane (listed with every symbol bound) refused it: "},
        {"a program naming a missing loader", test::with_missing_loader(program), bridge,
         "quorvane names the loader "},
        {"a bridge naming a missing loader", program, test::with_missing_loader(bridge),
         "quorvane-mcp names the loader "},
        {"a bridge linked statically", program, test::without_loader(bridge),
         "quorvane-mcp names no dynamic loader"},
        {"a bridge for another machine", program, test::for_another_machine(bridge),
         "quorvane-mcp is a program for another machine"},
        {"a bridge that is a shell script", program, "#!/bin/sh\necho quorvane-mcp 0.1.0\n",
         "quorvane-mcp is not an ELF program"},
        {"a bridge needing a missing library", program, test::with_missing_library(bridge),
         "libq.so.6 => not found"},
        {"a bridge whose --version fails", program, test::script_program("exit 3\n"),
         "quorvane-mcp --version: exit code 3"},
        // It would wait forever on an inherited standard input.
        {"a bridge that reads its input", program, test::script_program("cat >/dev/null\n"),
         nullptr},
        {"a bridge given none of our variables", program,
         test::script_program("test -z \"$QV_SECRET_TOKEN\" || exit 9\n"), nullptr},
        {"a bridge that never answers", program, test::script_program("exec sleep 60\n"),
         "quorvane-mcp --version: no answer within 1000 ms", std::chrono::milliseconds(1000)},
        // The loader loads these two; only running them shows they cannot start.
        {"the bridge packed as the program", the_bridge(), bridge, "quorvane --check-start "},
        {"a program whose entry point is zero", test::with_entry_zeroed(program), bridge,
         ": signal 11"},
        {"a program without the check", test::script_program("exit 0\n"), bridge,
         "it did not answer \"quorvane: the core started\""},
        {"a program given a folder of its own and none of our variables",
         test::script_program("test -d \"$2\" && test -z \"$QV_SECRET_TOKEN\" || exit 9\n"
                              "test \"$1\" = --check-start && echo 'quorvane: the core started'\n"),
         bridge, nullptr},
    };
    ::setenv("QV_SECRET_TOKEN", "hunter2", 1);
    // The variable set above must not reach the programs under check: the scripts that look for it
    // exit with 9 if they see it, and their cases expect to be accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / "release";
        // The folder is made anew for each case so that no program of the last one is left in it.
        fs::remove_all(folder);
        fs::create_directory(folder);
        for (const auto& e : test::release_entries(c.program, c.bridge)) {
            // The entries come with a keeper, which is swapped here for the one of the case. The
            // others keep the content that release_entries gave them.
            test::write_text(folder / e.name,
                             e.name == std::string(kKeeperProgram) ? c.keeper : e.content);
            ::chmod((folder / e.name).c_str(), 0755);
        }
        auto s = check_release_starts(folder, c.limit, {});
        if (!c.refusal) {
            EXPECT_TRUE(s) << s.error().text;
        } else {
            // Has to end the test here, because the lines below read an error that an accepted
            // release does not have.
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().text.find(c.refusal), std::string::npos) << s.error().text;
            // The expected category follows from the wording. A refusal with "no answer within
            // 1000 ms" contains "no answer" and is a timeout; "it did not answer" does not contain
            // it and is invalid.
            EXPECT_EQ(s.error().category,
                      std::string(c.refusal).find("no answer") == std::string::npos ? "invalid"
                                                                                    : "timeout");
        }
    }
    ::unsetenv("QV_SECRET_TOKEN");
}

// Tries the immutable flag on a folder made for the purpose, since setting it takes both a
// privilege and a file system that supports it. A missing chattr counts as not working.
bool immutable_attribute_works(const fs::path& dir) {
    fs::create_directory(dir / "probe");
    SpawnOptions o;
    o.program = "chattr";
    o.args = {"+i", (dir / "probe").string()};
    auto run = run_captured(o, std::chrono::milliseconds(5000));
    bool ok = run && run->status && run->status->code == 0;
    if (ok) {
        // The flag has to come off again, because an immutable folder cannot be removed.
        o.args[0] = "-i";
        (void)run_captured(o, std::chrono::milliseconds(5000));
    }
    fs::remove(dir / "probe");
    return ok;
}

// Each archive is properly signed and gets as far as ready, so the refusal comes from the install
// alone. After each one the folder, its surroundings, the manager and a running service are
// compared with how they were before.
TEST_F(ReleasePluginTest, AFailedInstallLeavesTheFolderAndTheRunningWorkAsTheyWere) {
    // The service runs through all the cases, so an install that stopped work before it was sure
    // to succeed would be noticed.
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    ASSERT_TRUE(wait_status("web", "running"));
    const fs::path parent = program_folder().parent_path();
    // Taken once, before the first case, so damage done by one case also fails those that follow.
    const std::string before = folder_digest(program_folder());
    // The probe is made in the directory above app and so does not show up beside the program
    // folder.
    const bool can_lock = immutable_attribute_works(dir.path());

    // Adds the entries to a full set, so the archive does not lack a file that belongs to a
    // release.
    auto entries_with = [](std::vector<test::ArchiveEntry> extra) {
        auto entries = test::release_entries("new");
        for (auto& e : extra) entries.push_back(std::move(e));
        return test::make_archive(entries);
    };
    using Kind = test::ArchiveEntry::Kind;
    // Real programs of this machine: a release holding them where a case does not break them
    // would be installed, and this test process replaced by one that fails.
    const std::string never_run =
        test::release_program("echo 'the refused release was started' >&2\nexit 1\n", false);
    const std::string bridge = test::script_program("echo quorvane-mcp 0.1.0\n");
    auto release_of = [](const std::string& program, const std::string& bridge_program) {
        return test::make_archive(test::release_entries(program, bridge_program));
    };
    struct Case {
        const char* what;
        std::string archive;
        // Both calls come in pairs: the second undoes what the first did, so the checks and the
        // next case find the plain folder again.
        std::function<void(bool)> around;  // true before the finish, false after
        // The default is the updater's own limit. The case that never answers shortens it to 1500
        // ms and expects the category timeout in place of invalid.
        std::chrono::milliseconds limit = Timings{}.update_loader_check_limit;
        std::string category = "invalid";  // what the install operation records
    } cases[] = {
        {"an archive holding ../x", entries_with({{"../x", "escaped"}}), nullptr},
        {"an archive holding a link", entries_with({{"link", "", Kind::Symlink, "/etc"}}), nullptr},
        {"an archive ending inside a pax header", test::pax_header_cut_off(), nullptr},
        {"a program the loader refuses",
         test::make_archive(test::release_entries(random_bytes(4096))), nullptr},
        {"a program needing a newer C library",
         release_of(test::with_newer_c_library(never_run), bridge), nullptr},
        {"a bridge for another machine", release_of(never_run, test::for_another_machine(bridge)),
         nullptr},
        {"a program naming a missing loader",
         release_of(test::with_missing_loader(never_run), bridge), nullptr},
        {"a bridge naming a missing loader",
         release_of(never_run, test::with_missing_loader(bridge)), nullptr},
        {"the bridge packed as the program", release_of(the_bridge(), bridge), nullptr},
        {"a program whose entry point is zero",
         release_of(test::with_entry_zeroed(never_run), bridge), nullptr},
        {"a bridge that is no program of this machine",
         release_of(never_run, "#!/bin/sh\necho quorvane-mcp 0.1.0\n"), nullptr},
        {"a bridge whose --version fails", release_of(never_run, test::script_program("exit 3\n")),
         nullptr},
        {"a bridge whose --version never answers",
         release_of(never_run, test::script_program("exec sleep 60\n")), nullptr,
         std::chrono::milliseconds(1500), "timeout"},
        {"a folder holding more than a release", test::make_archive(test::release_entries("new")),
         [&](bool before) {
             // A file that is not part of a release may belong to the user, so the install has to
             // refuse and leave it. It is taken away before the digest is compared.
             if (before)
                 test::write_text(program_folder() / "notes.txt", "mine");
             else
                 fs::remove(program_folder() / "notes.txt");
         },
         Timings{}.update_loader_check_limit, "io"},
        {"a folder that cannot be written", test::make_archive(test::release_entries("new")),
         [&](bool before) {
             SpawnOptions o;
             o.program = "chattr";
             // No entry can be created, renamed or removed in an immutable folder, not even by
             // root, whom permission bits would not stop. Locking the parent thus blocks any swap
             // of the program folder.
             o.args = {before ? "+i" : "-i", parent.string()};
             ASSERT_TRUE(run_captured(o, std::chrono::milliseconds(5000)));
         },
         Timings{}.update_loader_check_limit, "io"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves out this one case and not the whole test, as the others do not need the flag.
        if (std::string(c.what) == "a folder that cannot be written" && !can_lock) {
            std::cerr << "skipped: chattr +i is not available here\n";
            continue;
        }
        auto s = settings();
        s.loader_check_limit = c.limit;
        new_updater(s);
        offer("1.4.0", c.archive);
        ASSERT_EQ(check_and_download().substr(0, 16), R"({"kind":"ready",)");
        (void)updater_events();
        // The folder is disturbed only after ready, so the download is not affected. The events so
        // far were dropped just above, which leaves those of the finish and the install for the
        // comparison below.
        if (c.around) c.around(true);
        // Success here means that the request was accepted. The install fails later and reports it
        // as a status, hence finish:succeeded ahead of install:failed.
        ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Manual, std::nullopt));
        EXPECT_EQ(
            settled_in({"error"}),
            R"({"kind":"error","stage":"install","version":"1.4.0","attempt_id":"update-1","retry":"finish"})");
        if (c.around) c.around(false);
        // Why it was refused reaches diagnostics as a category.
        EXPECT_EQ(closings(updater_events()),
                  (std::vector<std::string>{"finish:succeeded", "install:failed:" + c.category}));

        EXPECT_EQ(folder_digest(program_folder()), before);
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(parent)) beside.push_back(e.path().filename());
        // Nothing else may stay beside the program folder, neither an unpacked release nor a copy
        // of the old one.
        EXPECT_EQ(beside, std::vector<std::string>{"quorvane"});
        // Unpacked into a folder directly under app, the entry ../x would land here.
        EXPECT_FALSE(fs::exists(dir.path() / "app" / "x"));
        // A refused install has to leave the manager open for work, so neither the finalizing
        // state nor the quitting one may outlast it.
        EXPECT_FALSE(manager->admission->snapshot().finalizing);
        EXPECT_FALSE(manager->quitting());
        EXPECT_FALSE(test::live_pids_with(marker()).empty()) << "the service was stopped";
    }
}

// The exec in place leaves the new image no children of the old one: one that ended is reaped,
// one still running (a window's web process) is ended and reaped first.
TEST(ExecInPlace, TheNewImageInheritsNoChildOfTheOldOne) {
    test::TempDir dir;
    const fs::path listing = dir / "children";
    const fs::path program = dir / "program";
    // Its own children, the listing's two, left out.
    test::write_text(program, test::script_program(
                                  "ps -o stat=,comm= --ppid $$ | grep -v -e ' ps$' -e ' grep$' >'" +
                                  listing.string() + ".tmp'; mv '" + listing.string() + ".tmp' '" +
                                  listing.string() + "'\n"));
    ::chmod(program.c_str(), 0755);
    // The exec replaces the calling process, so it happens in a fork and the test stays alive to
    // look at the result.
    pid_t image = ::fork();
    ASSERT_GE(image, 0);
    if (image == 0) {
        // This child ends at once and nobody has waited for it, so it is a zombie by the time of
        // the exec. The next one is still asleep then, which gives both kinds of child.
        if (::fork() == 0) ::_exit(0);
        if (::fork() == 0) {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::usleep(100000);
        (void)exec_program(program, {}, {});
        ::_exit(101);
    }
    int status = 0;
    // An exec keeps the process id, so this waits for the script that took the place of the fork.
    ASSERT_EQ(::waitpid(image, &status, 0), image);
    // The status is that of the closing mv, so a grep that finds nothing does not matter. A 101
    // would mean that exec_program came back instead of replacing the process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A child left over would appear with its state and name, the zombie as well as the sleep. An
    // empty file means that both were reaped.
    EXPECT_EQ(test::read_text(listing), "");
}

}  // namespace
}  // namespace qv
