// Rules of the shell that need no window: packing, serving, policy, key, access and file scope.
#include "packer.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge.hpp"
#include "shell/commands.hpp"
#include "shell/file_scope.hpp"
#include "shell/page_scripts.hpp"
#include "shell/random.hpp"
#include "shell/shell.hpp"
#include "shell/z85.hpp"
#include "yvo/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdio.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

namespace fs = std::filesystem;
using namespace yvo;
using namespace yvo::shell;

namespace {

// Makes a uniquely named directory under base and deletes the whole tree when the test ends.
// mkdtemp fills the trailing XXXXXX of the template in place. The error_code overload of
// remove_all keeps the destructor from throwing if removal fails.
struct TempDir {
    fs::path path;
    // The base defaults to the system temporary directory. The link-swapping test passes /dev/shm
    // instead when that exists.
    explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
        std::string tmpl = (base / "yvo-shell-test-XXXXXX").string();
        // mkdtemp rewrites the buffer it is given, so it must get the string's own writable
        // storage through data(), not a copy.
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Errors are collected in ec rather than thrown, because an exception leaving a destructor
        // during stack unwinding would end the program.
        fs::remove_all(path, ec);
    }
};

// Creates any missing parent folders first, so a test can write a deep path such as
// speech/callsign/en/A.wav in one call. Binary mode keeps NUL and carriage-return bytes exactly as
// given.
void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, because
// the failed stream yields no characters.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The start-page fixture has one style-nonce placeholder that serving fills in. It has one inline
// script, which yields the page's only script hash. Its module script has a src attribute, so it
// adds no inline hash.
const std::string kIndex = "<!doctype html><html><head><style nonce=\"__SHELL_STYLE_NONCE__\">a{}</style>"
                           "<script>window.guard = 1;</script>"
                           "<script type=\"module\" crossorigin src=\"/assets/Main-abc.js\"></script></head>"
                           "<body><div id=app></div></body></html>";
// The length 8 is passed explicitly because the literal holds NUL bytes. The pointer-only
// constructor would stop at the first NUL and give an empty string.
const std::string kWasm = std::string("\0asm\1\0\0\0", 8);

// Twelve inputs: pages, a folder index, scripts and a stylesheet under /assets, binary files, two
// icons with identical bytes, a name with a space and a non-ASCII name.
std::vector<packer::InputFile> sample_files() {
    return {{"/index.html", kIndex},
            {"/assets/Main-abc.js", "console.log('main')"},
            {"/assets/b-1.js", "export const b = 1"},
            {"/assets/index-x.css", "body{}"},
            {"/docs.html", "<p>docs</p>"},
            {"/guide/index.html", "<p>guide</p>"},
            {"/sql-wasm.wasm", kWasm},
            {"/app-icon-384.png", "\x89PNG\r\n\x1a\nicon"},
            {"/apple-touch-icon.png", "\x89PNG\r\n\x1a\nicon"},
            {"/notes.txt", "plain"},
            {"/a b.txt", "spaced"},
            {"/\xe4\xb8\xad.txt", "cjk"}};
}

// The members are initialised in declaration order. The pack result comes first, then the view
// over it, then the context built from that view. Reordering them would read a member that is not
// yet built.
struct Packed {
    packer::PackResult result = packer::pack_files(sample_files(), {.quality = 5});
    packer::TableView view = packer::make_view(result);
    AppContext ctx = build_app_context(view.table(), view.hashes());
};

} // namespace

// ---- Z85 and the bridge key ----

TEST(Z85, EncodesThePublishedTestVector) {
    // Eight bytes form two four-byte groups. Z85 turns each group into five characters, so the
    // output has ten.
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
}

// Three bytes cannot form a whole four-byte group. The encoder gives back an empty optional
// instead of padding the input.
TEST(Z85, RefusesLengthsThatAreNotAMultipleOfFour) {
    const std::uint8_t three[] = {1, 2, 3};
    EXPECT_FALSE(z85_encode(three).has_value());
}

TEST(BridgeKey, IsTwentyZ85CharactersAndFreshEachTime) {
    // These are the 85 characters of the Z85 alphabet. Twenty of them encode 16 bytes, since every
    // 5 characters carry 4 bytes (20 / 5 × 4 = 16).
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    const auto a = make_bridge_key(), b = make_bridge_key();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
    // Two keys made one after the other must differ, so a key is not fixed for the process.
    EXPECT_NE(a, b);
}

// ---- packer ----

TEST(Packer, SharesIdenticalContentsAndFindsEveryPath) {
    Packed p;
    // Twelve paths map to eleven stored blobs. Only the two PNG icons have the same bytes, and
    // they are stored once.
    EXPECT_EQ(p.result.files.size(), 12u);
    EXPECT_EQ(p.result.blobs.size(), 11u); // the two touch icons share one content
    const auto table = p.view.table();
    for (const auto& f : sample_files()) {
        const AssetSlot* slot = table.find(f.path);
        ASSERT_NE(slot, nullptr) << f.path;
        // Every slot's blob must decompress with Brotli back to exactly the bytes that were packed
        // for that path.
        EXPECT_EQ(brotli_decompress(table.blob_of(*slot)), f.bytes) << f.path;
    }
    EXPECT_EQ(table.find("/app-icon-384.png")->blob, table.find("/apple-touch-icon.png")->blob);
    EXPECT_EQ(table.find("/missing.js"), nullptr);
    // The table matches keys exactly and does not normalise them. Adding the leading slash,
    // falling back to pages and decoding happen in resolve_asset.
    EXPECT_EQ(table.find("index.html"), nullptr); // keys carry their leading "/"
}

// 400 paths share only seven distinct contents, since i % 7 takes the values 0 to 6. The test
// checks that every key is placed and found and that the 400 files are stored as 7 blobs.
TEST(Packer, PerfectHashPlacesManyKeys) {
    std::vector<packer::InputFile> files;
    for (int i = 0; i < 400; ++i)
        files.push_back(
            {"/speech/callsign/en/" + std::to_string(i) + ".wav", "RIFF" + std::to_string(i % 7)});
    auto r = packer::pack_files(files, {.quality = 1});
    auto v = packer::make_view(r);
    for (const auto& f : files)
        ASSERT_NE(v.table().find(f.path), nullptr) << f.path;
    EXPECT_EQ(r.blobs.size(), 7u);
    EXPECT_EQ(v.table().path_count(), 400u);
}

TEST(Packer, ScriptHashesAreSha256OfTheExactBytes) {
    // A hash source is the quoted CSP form 'sha256-…' of the Base64 SHA-256 digest. These two
    // inputs fix the exact encoding, including the empty input.
    EXPECT_EQ(packer::csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(packer::csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    Packed p;
    // Scripts under /assets/ only, ordered by path without regard to case: b-1 before Main-abc.
    ASSERT_EQ(p.result.global_hashes.size(), 2u);
    EXPECT_EQ(p.result.global_hashes[0], packer::csp_hash_source("export const b = 1"));
    EXPECT_EQ(p.result.global_hashes[1], packer::csp_hash_source("console.log('main')"));
    // Only /index.html has an inline script, so only one page gets its own hash list. Its module
    // script is external and adds nothing.
    ASSERT_EQ(p.result.page_hashes.size(), 1u);
    EXPECT_EQ(p.result.page_hashes[0].page, "/index.html");
    EXPECT_EQ(p.result.page_hashes[0].hashes,
              std::vector<std::string>{packer::csp_hash_source("window.guard = 1;")});
}

TEST(Packer, InlineScriptsSkipExternalOnes) {
    const auto s =
        packer::inline_scripts("<SCRIPT>a()</SCRIPT><script src=x.js></script><script type=module>\nb()\n"
                               "</script><scripts>no</scripts><script data-src=\"y\">c()</script>");
    EXPECT_EQ(s, (std::vector<std::string>{"a()", "\nb()\n", "c()"}));
}

TEST(Packer, GeneratedSourceEscapesPaths) {
    Packed p;
    const auto cpp = packer::emit_cpp(p.result);
    // The UTF-8 bytes E4 B8 AD of the non-ASCII name appear as octal escapes 344 270 255, so the
    // generated literal is plain ASCII. The "sv" suffix makes it a string_view.
    EXPECT_NE(cpp.find("\"/\\344\\270\\255.txt\"sv"), std::string::npos);
    // The generated source must define the two accessor functions through which the program
    // reaches the packed table and the hashes.
    EXPECT_NE(cpp.find("yvo::packaged_asset_table()"), std::string::npos);
    EXPECT_NE(cpp.find("yvo::packaged_csp_hashes()"), std::string::npos);
}

// Reading a folder walks it recursively. Each file's path becomes a key relative to the root, with
// a leading "/".
TEST(Packer, ReadsADirectoryTree) {
    TempDir d;
    write(d.path / "index.html", "x");
    write(d.path / "speech/callsign/en/A.wav", "RIFF");
    auto files = packer::read_directory(d.path);
    std::set<std::string> paths;
    for (auto& f : files)
        paths.insert(f.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/index.html", "/speech/callsign/en/A.wav"}));
}

// ---- path resolution ----

TEST(PathResolution, FallsBackToPagesAndTheStartPage) {
    // The cases show the fallbacks. An exact path wins, and a trailing slash is dropped. "/docs"
    // tries "/docs.html", and "/guide" tries "/guide/index.html". Escapes are decoded, and
    // anything unmatched gets the start page. "%FF" decodes to a replacement character, matches
    // nothing, and so lands on /index.html.
    Packed p;
    const auto table = p.view.table();
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/logs", "/index.html"},
        {"/settings/", "/index.html"},
        {"/docs", "/docs.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/assets/Main-abc.js", "/assets/Main-abc.js"},
        {"/assets/Main-abc.js/", "/assets/Main-abc.js"},
        {"/a%20b.txt", "/a b.txt"},
        {"/%E4%B8%AD.txt", "/\xe4\xb8\xad.txt"},
        {"/%FF.txt", "/index.html"},
        {"/missing.js", "/index.html"},
    };
    // No request may resolve to null. The start page is the last fallback for every path, the
    // empty one included.
    for (auto [request, served] : cases) {
        const AssetSlot* slot = resolve_asset(table, request);
        ASSERT_NE(slot, nullptr) << request;
        EXPECT_EQ(slot->path, served) << request;
    }
}

TEST(PathResolution, DropsQueryAndFragmentAndDecodesLossily) {
    // Only the path is kept. The scheme, host, query and fragment are removed. A URI that is just
    // scheme and host gives "", which path resolution turns into the start page.
    EXPECT_EQ(uri_path("yvo://localhost/logs?x=1#top"), "/logs");
    EXPECT_EQ(uri_path("yvo://localhost"), "");
    EXPECT_EQ(uri_path("/a?b"), "/a");
    // "%41" decodes to "A". "%zz" is not hex and the final "%" has no digits, so both stay as
    // written instead of failing the whole decode.
    EXPECT_EQ(percent_decode_lossy("%41%zz%"), "A%zz%");
    // A lone 0xFF byte is not valid UTF-8. It becomes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
    // E4 B8 starts a three-byte sequence that "b" cuts short. The two bytes together become one
    // U+FFFD, and "b" is kept.
    EXPECT_EQ(utf8_lossy("a\xE4\xB8"
                         "b"),
              "a\xEF\xBF\xBD"
              "b"); // cut sequence: one replacement
    // ED A0 80 would encode a UTF-16 surrogate, which UTF-8 forbids. Each of the three bytes
    // becomes its own replacement character.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogates are not UTF-8
}

// ---- content types ----

TEST(ContentTypes, SniffThenFollowTheRequestedExtension) {
    // The cases show the order of checks. PNG bytes named .txt are served as image/png, so the
    // content wins there. Text named .ico is still an icon, so the extension decides there.
    // Extensionless paths and an unknown .bin fall back to text/html.
    const std::string png = "\x89PNG\r\n\x1a\n....";
    // The icon header is two zero bytes, type 1 and a count of 1. The explicit length 6 keeps the
    // leading NUL bytes.
    const std::string ico = std::string("\0\0\1\0\1\0", 6);
    // RIFF, a four-byte size, then WAVE and "fmt ". The explicit length 16 keeps the NUL bytes of
    // the size field.
    const std::string wav("RIFF\0\0\0\0WAVEfmt ", 16);
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    };
    const Case cases[] = {
        {"/assets/a.js", "console.log(1)", "text/javascript"},
        {"/assets/a.mjs", "export {}", "text/javascript"},
        {"/assets/a.css", "body{}", "text/css"},
        {"/data.json", "{}", "application/json"},
        {"/notes.txt", "plain", "text/plain"},
        {"/favicon.ico", ico, "image/vnd.microsoft.icon"},
        {"/odd.ico", "not an icon", "image/vnd.microsoft.icon"},
        {"/logo.svg", "<svg/>", "image/svg+xml"},
        {"/sql-wasm.wasm", kWasm, "application/wasm"},
        {"/fonts/IntelOneMono-Bold.woff2", "wOF2....", "font/woff2"},
        {"/app-icon-384.png", png, "image/png"},
        {"/wechat-group.jpg", "\xff\xd8\xff\xe0", "image/jpeg"},
        {"/speech/callsign/en/A.wav", wav, "audio/wav"},
        {"/image-named.txt", png, "image/png"},
        {"/logs", "<!doctype html>", "text/html"},
        {"index.html", "<!doctype html>", "text/html"},
        {"/archive.bin", "text", "text/html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

// ---- policy ----

TEST(Csp, BaseTextHasTheDirectivesInOrder) {
    // The directives are fixed in this order. The extra source argument is empty here and adds
    // nothing.
    EXPECT_EQ(
        build_content_security_policy(""),
        "default-src 'self'; connect-src 'self' ws: wss: http: https:; script-src 'self' 'wasm-unsafe-eval'; "
        "img-src 'self' https: data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' https: data:; "
        "media-src 'self' blob: https:; frame-src http: https:;");
    // A non-empty extra source is appended to script-src only, after 'wasm-unsafe-eval'.
    EXPECT_NE(build_content_security_policy("https://cdn.example")
                  .find("script-src 'self' 'wasm-unsafe-eval' https://cdn.example;"),
              std::string::npos);
}

// Script nonces come first, then hashes, all appended to script-src. Style nonces are appended to
// style-src.
TEST(Csp, RewriteAddsNoncesThenHashes) {
    const std::string base = build_content_security_policy("");
    const std::vector<std::string> none, script_nonces{"11", "22"}, style_nonces{"33"};
    const std::vector<std::string_view> hashes{"'sha256-A'", "'sha256-B'"};
    // With nothing to add, the rewrite returns the policy unchanged.
    EXPECT_EQ(rewrite_csp(base, none, {}, none), base);
    const auto out = rewrite_csp(base, script_nonces, hashes, style_nonces);
    EXPECT_NE(
        out.find("; script-src 'self' 'wasm-unsafe-eval' 'nonce-11' 'nonce-22' 'sha256-A' 'sha256-B'; "),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("; style-src 'self' 'unsafe-inline' 'nonce-33'; "), std::string::npos) << out;
    // The rewritten policy always ends with ';', even when a directive had none.
    EXPECT_EQ(out.back(), ';');
    // 'self' is added only where it is missing.
    EXPECT_EQ(rewrite_csp("script-src https://x; style-src 'self'", none, hashes, none),
              "script-src https://x 'self' 'sha256-A' 'sha256-B'; style-src 'self';");
}

TEST(Csp, FillNoncesReplacesEachPlaceholder) {
    // The generator is called once per placeholder, in document order. Starting from 7, the two
    // placeholders become 7 and 8, the counter is left at 9, and both numbers are returned.
    std::uint64_t n = 7;
    std::string html = "<a nonce=\"P\"><b nonce=\"P\">";
    const auto nonces = fill_nonces(html, "P", [&] { return n++; });
    EXPECT_EQ(nonces, (std::vector<std::string>{"7", "8"}));
    EXPECT_EQ(html, "<a nonce=\"7\"><b nonce=\"8\">");
}

// ---- serving ----

namespace {
std::string header(const AssetResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name)
            return v;
    return "<none>";
}
} // namespace

TEST(Serving, StartPageCarriesItsPolicyWithAFreshStyleNonce) {
    Packed p;
    // The counter starts at 1000. Each start-page response takes the next value for its style
    // nonce, so two serves give 1000 and 1001.
    std::uint64_t n = 1000;
    AssetServer server{&p.ctx, [&] { return n++; }};
    const auto a = server.serve("yvo://localhost/");
    // "/logs" is not a file in the pack, so it resolves to the start page. The query is dropped
    // before lookup.
    const auto b = server.serve("yvo://localhost/logs?tab=2");
    EXPECT_EQ(a.content_type, "text/html");
    EXPECT_EQ(b.content_type, "text/html");
    // The cross-origin header names the application's own origin, the same text that
    // AppContext::origin returns.
    EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "yvo://localhost");
    EXPECT_NE(a.body.find("nonce=\"1000\""), std::string::npos);
    EXPECT_NE(b.body.find("nonce=\"1001\""), std::string::npos);
    const auto csp = header(a, "Content-Security-Policy");
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-1000';"), std::string::npos) << csp;
    // Expected script-src order: the two global asset hashes in path order, then the page's
    // inline-script hash. kIndex has no script-nonce placeholder, so no script nonce appears.
    const std::string hashes = " " + p.result.global_hashes[0] + " " + p.result.global_hashes[1] + " " +
                               packer::csp_hash_source("window.guard = 1;") + ";";
    EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval'" + hashes), std::string::npos) << csp;
    EXPECT_NE(header(b, "Content-Security-Policy").find("'nonce-1001'"), std::string::npos);
}

// Non-page assets are served decompressed with their detected type and no policy header. The
// constant nonce generator is never expected to matter for them.
TEST(Serving, AssetsComeWithoutPolicy) {
    Packed p;
    AssetServer server{&p.ctx, [] { return 1; }};
    const auto js = server.serve("yvo://localhost/assets/Main-abc.js");
    EXPECT_EQ(js.content_type, "text/javascript");
    EXPECT_EQ(js.body, "console.log('main')");
    EXPECT_EQ(header(js, "Content-Security-Policy"), "<none>");
    EXPECT_EQ(server.serve("yvo://localhost/sql-wasm.wasm").content_type, "application/wasm");
}

// ---- application context and access list ----

TEST(AppContextTest, IdentityWindowAndIcon) {
    Packed p;
    const auto& c = p.ctx;
    EXPECT_EQ(c.identity.product_name, "YVO仪表盘");
    // The size counts UTF-8 bytes: three ASCII letters plus three CJK characters of three bytes
    // each, 3 + 9 = 12.
    EXPECT_EQ(c.identity.product_name.size(), 12u);
    EXPECT_EQ(c.identity.version, "2.0.3");
    EXPECT_EQ(c.identity.identifier, "net.tavlox.yvodashboard");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "YVO仪表盘");
    EXPECT_EQ(w.start_page, "index.html");
    // std::tie compares the four window sizes in one expectation: width, height, then the two
    // minimums.
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1200, 800, 800, 600));
    EXPECT_TRUE(w.centred && w.create_at_start);
    // 4096 bytes of RGBA are 1024 pixels at four bytes each.
    EXPECT_EQ(c.default_icon.rgba.size(), 4096u);
    EXPECT_EQ(c.origin(), "yvo://localhost");
}

TEST(AccessList, HoldsTheGrantsInNameOrder) {
    // The list holds 102 grants, sorted by command text, with no denials. The per-group counts
    // below add up to the same total.
    const auto acl = build_command_access_list();
    // 99 shell commands plus the three of the keyring group.
    EXPECT_EQ(acl.allowed.size(), 102u);
    EXPECT_TRUE(std::is_sorted(acl.allowed.begin(), acl.allowed.end(),
                               [](const auto& a, const auto& b) { return a.command < b.command; }));
    EXPECT_TRUE(acl.denied.empty());
    std::map<std::string, int> per_group;
    for (const auto& g : acl.allowed) {
        std::string group, name;
        // A command that split_command cannot divide into group and name is counted as the
        // application's own. Exactly three of those appear.
        if (!split_command(g.command, group, name))
            group = "(own)";
        ++per_group[group];
    }
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                     {"dialog", 2},
                                                     {"event", 4},
                                                     {"fs", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"opener", 1},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 28},
                                                     {"(own)", 3}}));
}

// A command is admitted only when all three hold: the command is listed exactly, the window label
// is "main", and the content is local.
TEST(AccessList, AdmitsOnlyListedCommandsForMainAndLocalContent) {
    const auto acl = build_command_access_list();
    struct Case {
        const char* command;
        const char* label;
        bool local;
        bool admitted;
    };
    const Case cases[] = {
        {"plugin:dialog|open", "main", true, true},     {"plugin:dialog|save", "main", true, true},
        {"plugin:fs|read_file", "main", true, true},    {"plugin:fs|write_file", "main", true, true},
        {"plugin:opener|open_url", "main", true, true}, {"plugin:tray|new", "main", true, true},
        {"plugin:dialog|message", "main", true, false}, {"plugin:dialog|confirm", "main", true, false},
        {"plugin:fs|read", "main", true, false},        {"plugin:fs|seek", "main", true, false},
        {"plugin:dialog|open", "other", true, false},   {"plugin:dialog|open", "main", false, false},
        {"plugin:dialog|open ", "main", true, false},   {"dialog|open", "main", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admit_command(acl, c.command, c.label, c.local) == Admission::Admitted, c.admitted)
            << c.command << " " << c.label;
}

TEST(AccessList, OpenerScope) {
    const auto acl = build_command_access_list();
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/x", true},
        {"http://127.0.0.1:8080/", true},
        {"mailto:a@b.c", true},
        {"tel:+4912345", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://x/", false},
        {"HTTPS://x", false},
        {"xhttps://x", false},
    };
    for (auto [url, in] : cases)
        EXPECT_EQ(url_in_opener_scope(acl, url), in) << url;
}

// ---- router ----

namespace {

// Records every URL it is asked to open and always reports success, so a test can see what got
// past the scope check.
struct FakeOpener : UrlOpener {
    std::vector<std::string> opened;
    bool open(const std::string& url, std::string&) override {
        opened.push_back(url);
        return true;
    }
};

// Answers at once, inside the call, with whatever answer the test set beforehand. An empty
// optional stands for the user cancelling.
struct FakeDialogs : DialogProvider {
    std::optional<std::vector<std::string>> open_answer;
    std::optional<std::string> save_answer;
    void open(const OpenDialogOptions&,
              std::function<void(std::optional<std::vector<std::string>>)> done) override {
        done(open_answer);
    }
    void save(const SaveDialogOptions&, std::function<void(std::optional<std::string>)> done) override {
        done(save_answer);
    }
};

// One FileScope is shared by the dialog group and the fs group. A path that a dialog answer grants
// therefore becomes readable or writable through fs. acl is declared first because router is built
// from it.
struct RouterFixture {
    CommandAccessList acl = build_command_access_list();
    FakeOpener opener;
    FakeDialogs dialogs;
    FileScope scope;
    CommandRouter router{acl};
    RouterFixture() {
        // Both slots of this Executor run the job immediately on the calling thread, so dispatch
        // answers before returning.
        Executor inline_exec{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
        router.add_group(make_dialog_group(dialogs, scope));
        router.add_group(make_fs_group(scope, inline_exec));
        router.add_group(make_opener_group(acl, opener));
        // The built-in "window" group has no command named "title", which produces the "command
        // not found" text tested below.
        router.add_group(make_builtin_group("window"));
    }
    // Sends one call as window "main" from local content. The router must answer every dispatched
    // call exactly once, and this helper checks that count on every call.
    CommandReply call(const std::string& command, const std::string& json_body, HeaderList headers = {},
                      std::string content_type = "application/json") {
        CommandCall c;
        c.command = command;
        c.window_label = "main";
        c.content_type = std::move(content_type);
        c.body = json_body;
        c.headers = std::move(headers);
        CommandReply out;
        int replies = 0;
        router.dispatch(std::move(c), true, [&](CommandReply r) {
            out = std::move(r);
            ++replies;
        });
        EXPECT_EQ(replies, 1) << command;
        return out;
    }
};

} // namespace

// The three refusals differ. A command missing from the list gets the not-allowed text. An allowed
// command whose group was never added gets "plugin … not found". A known group with an unknown
// command gets "command … not found".
TEST(Router, RefusalsAndMissingGroupsAnswerWithTexts) {
    RouterFixture f;
    auto r = f.call("plugin:dialog|message", R"({"message":"x"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, not_allowed_message("plugin:dialog|message"));
    r = f.call("plugin:tray|new", "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "plugin tray not found");
    r = f.call("plugin:window|title", "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "command title not found");
}

TEST(Router, ACommandThatThrowsAnswersExactlyOnceWithItsError) {
    // Groups that fail before their answer, after it, and on a worker.
    struct Throwing : CommandGroup {
        std::string group;
        Executor exec{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
        explicit Throwing(std::string g) : group(std::move(g)) {}
        std::string name() const override { return group; }
        bool handle(CommandCall& call, ReplyFn reply) override {
            // Answers first, then throws. The answer stands, and the error only goes to the log.
            if (call.name == "save") {
                reply(CommandReply::json("answered"));
                throw std::runtime_error("after the answer");
            }
            if (call.name == "read_file") {
                // The exception is thrown inside the worker job. answer_from_worker turns it into
                // an error reply instead of letting it escape the worker.
                const auto fail = []() -> CommandReply { throw std::runtime_error("on a worker"); };
                answer_from_worker(exec, call.name, fail, std::move(reply));
                return true;
            }
            // Throws before any answer. The router must then send the error reply itself, and only
            // once.
            throw std::runtime_error("before the answer");
        }
    };
    const auto acl = build_command_access_list();
    CommandRouter router(acl);
    router.add_group(std::make_unique<Throwing>("dialog"));
    router.add_group(std::make_unique<Throwing>("fs"));
    const struct {
        const char* command;
        CommandReply answer;
        const char* logged;
    } cases[] = {
        {"plugin:dialog|open", CommandReply::error("command open failed: before the answer"),
         "[shell] command plugin:dialog|open failed: before the answer"},
        {"plugin:dialog|save", CommandReply::json("answered"),
         "[shell] command plugin:dialog|save failed: after the answer"},
        {"plugin:fs|read_file", CommandReply::error("command read_file failed: on a worker"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<CommandReply> replies;
        CommandCall call;
        call.command = c.command;
        call.window_label = "main";
        testing::internal::CaptureStderr();
        router.dispatch(std::move(call), true, [&](CommandReply r) { replies.push_back(std::move(r)); });
        // Standard error is captured around the dispatch so the case's log line can be searched
        // for.
        const auto log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].ok, c.answer.ok);
        EXPECT_EQ(replies[0].body, c.answer.body);
        // For the worker case the expected log is "", which find always locates, so that case
        // places no demand on the log.
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST(Router, OneNativeDialogAtATime) {
    // Dialogs that stay open until the test answers them.
    struct HeldDialogs : DialogProvider {
        std::vector<std::function<void(std::optional<std::vector<std::string>>)>> opens;
        std::vector<std::function<void(std::optional<std::string>)>> saves;
        void open(const OpenDialogOptions&,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override {
            opens.push_back(std::move(done));
        }
        void save(const SaveDialogOptions&, std::function<void(std::optional<std::string>)> done) override {
            saves.push_back(std::move(done));
        }
    } dialogs;
    const auto acl = build_command_access_list();
    FileScope scope;
    CommandRouter router(acl);
    router.add_group(make_dialog_group(dialogs, scope));
    std::vector<CommandReply> replies;
    const auto call = [&](const char* command) {
        CommandCall c;
        c.command = command;
        c.window_label = "main";
        c.content_type = "application/json";
        c.body = "{}";
        router.dispatch(std::move(c), true, [&](CommandReply r) { replies.push_back(std::move(r)); });
    };
    // The first open holds the only dialog slot. The next 29 calls alternate, with even i asking
    // for save and odd i for open. Each is refused at once with the busy text and never reaches
    // the provider.
    call("plugin:dialog|open");
    for (int i = 0; i < 29; ++i)
        call(i % 2 ? "plugin:dialog|open" : "plugin:dialog|save");
    EXPECT_EQ(dialogs.opens.size(), 1u);
    EXPECT_EQ(dialogs.saves.size(), 0u);
    ASSERT_EQ(replies.size(), 29u);
    for (const auto& r : replies) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, "another file dialog is already open");
    }
    // Once the user answered, the next dialog may open.
    dialogs.opens[0](std::nullopt);
    ASSERT_EQ(replies.size(), 30u);
    EXPECT_EQ(replies.back().body, "null");
    call("plugin:dialog|save");
    EXPECT_EQ(dialogs.saves.size(), 1u);
    EXPECT_EQ(replies.size(), 30u);
}

TEST(Router, OpenUrlStaysInsideTheScope) {
    RouterFixture f;
    auto r = f.call("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})");
    EXPECT_FALSE(r.ok);
    // The URL is checked against the opener scope before the opener sees it. The refusal text
    // repeats the URL.
    EXPECT_EQ(r.body, "Not allowed to open url file:///etc/passwd");
    r = f.call("plugin:opener|open_url", R"({"url":"https://example.org/a b"})");
    // The space in the URL reaches the opener unchanged, with no encoding.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://example.org/a b"});
}

TEST(Router, FilesOnlyThroughDialogPaths) {
    RouterFixture f;
    TempDir d;
    const auto picked = (d.path / "log.adi").string();
    write(picked, "<EOH>");
    auto r = f.call("plugin:fs|read_file", R"({"path":")" + picked + R"("})");
    EXPECT_FALSE(r.ok);
    // A path exists on disk but was never handed out by a dialog, so reading it is refused.
    EXPECT_EQ(r.body, "forbidden path: " + picked);

    f.dialogs.open_answer = std::vector<std::string>{picked};
    r = f.call("plugin:dialog|open", R"({"options":{"multiple":false}})");
    EXPECT_TRUE(r.ok);
    // With multiple set to false, the answer is one JSON string, not an array.
    EXPECT_EQ(r.body, nlohmann::json(picked).dump());
    r = f.call("plugin:fs|read_file", R"({"path":")" + picked + R"("})");
    EXPECT_TRUE(r.ok);
    // read_file answers with the raw file bytes typed application/octet-stream, not with JSON.
    EXPECT_EQ(r.content_type, "application/octet-stream");
    EXPECT_EQ(r.body, "<EOH>");

    const auto target = (d.path / "out dir" / "备份.zip").string();
    fs::create_directories(d.path / "out dir");
    // A write takes its target from a percent-encoded path header. Only the leading "/" is encoded
    // as %2F here; the space and the CJK name stay raw.
    const HeaderList h = {{"path", "%2F" + target.substr(1)}};
    r = f.call("plugin:fs|write_file", "PK", h, "application/octet-stream");
    EXPECT_FALSE(r.ok); // not handed out yet
    f.dialogs.save_answer = target;
    EXPECT_TRUE(f.call("plugin:dialog|save", "{}").ok);
    // The body holds NUL and 0x01 bytes, and the file must get all four bytes.
    r = f.call("plugin:fs|write_file", std::string("PK\0\1", 4), h, "application/octet-stream");
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(slurp(target), std::string("PK\0\1", 4));

    f.dialogs.save_answer.reset();
    // A cancelled save dialog answers "null" and still counts as a successful call.
    r = f.call("plugin:dialog|save", "{}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "null");
}

TEST(Router, PathsHoldingControlCharactersAreForbiddenForReadsAndWrites) {
    RouterFixture f;
    TempDir d;
    const std::string dir = d.path.string();
    const std::string granted = dir + "/granted.adi";
    write(granted, "<EOH>");
    write(dir + "/secret", "not yours");
    // granted.adi is granted through a save answer, so any refusal below comes from the control
    // character alone.
    f.dialogs.save_answer = granted;
    ASSERT_TRUE(f.call("plugin:dialog|save", "{}").ok);
    // The name the check normalises ends, for the kernel, at the NUL: "<dir>/secret".
    const std::string nul_escape = dir + std::string("/secret\0/../granted.adi", 24);
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"NUL before a step back", nul_escape},         {"NUL at the end", granted + std::string(1, '\0')},
        {"newline", dir + "/x\n/../granted.adi"},       {"tab", dir + "/granted\t.adi"},
        {"escape", dir + "/\x1b[0m/../granted.adi"},    {"delete", dir + "/\x7f/../granted.adi"},
        {"carriage return at the end", granted + "\r"},
    };
    // Every byte, '/' included, becomes %XX in upper-case hex: NUL becomes "%00" and '/' becomes
    // "%2F". This lets control bytes reach the write header intact.
    const auto encode = [](const std::string& raw) {
        std::string out;
        for (unsigned char c : raw) {
            static const char* hex = "0123456789ABCDEF";
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string forbidden = "forbidden path: " + c.path;
        // JSON carries a NUL as \u0000.
        auto r = f.call("plugin:fs|read_file", nlohmann::json{{"path", c.path}}.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, forbidden);
        // Both a replacing write and an append must be refused with the same text for each path.
        for (const char* options : {"{}", R"({"append":true})"}) {
            const HeaderList h = {{"path", encode(c.path)}, {"options", options}};
            r = f.call("plugin:fs|write_file", "written", h, "application/octet-stream");
            EXPECT_FALSE(r.ok) << options;
            EXPECT_EQ(r.body, forbidden) << options;
        }
    }
    // Nothing was written anywhere: the folder holds what it held.
    EXPECT_EQ(slurp(granted), "<EOH>");
    EXPECT_EQ(slurp(dir + "/secret"), "not yours");
    // The folder holds only granted.adi and secret. No temporary or newly created file remains
    // from any refused write.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 2);
    // A dialog answer holding one is never granted either.
    f.dialogs.open_answer = std::vector<std::string>{nul_escape};
    ASSERT_TRUE(f.call("plugin:dialog|open", "{}").ok);
    EXPECT_FALSE(f.call("plugin:fs|read_file", nlohmann::json{{"path", nul_escape}}.dump()).ok);
}

TEST(Router, ALinkSwappedInDuringTheCommandsNeverLeadsOutsideTheGrantedFile) {
    // A helper thread swaps, as fast as it can, the granted file with a link to a file outside,
    // and a folder on the granted path with a link to a folder outside, while reads, appends and
    // replacing writes of the granted paths run. Each swap is one atomic exchange of two names.
    RouterFixture f;
    // Memory-backed where the machine has it: every write syncs, and this loop writes thousands.
    TempDir d(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    // The inside/outside pair gives each granted name a twin outside that holds "SECRET".
    const fs::path inside = d.path / "inside", outside = d.path / "outside";
    write(inside / "f", "granted");
    write(inside / "sub" / "g", "granted");
    write(outside / "secret", "SECRET");
    write(outside / "g", "SECRET");
    // The swap partners are prepared beforehand. f.swap links to the outside secret, and sub.swap
    // links to the outside folder, so each exchange flips which one the granted name points to.
    fs::create_symlink(outside / "secret", inside / "f.swap");
    fs::create_symlink(outside, inside / "sub.swap");
    // Both names are granted while they are still the real file and the real folder.
    for (const auto& p : {inside / "f", inside / "sub" / "g"}) {
        f.dialogs.save_answer = p.string();
        ASSERT_TRUE(f.call("plugin:dialog|save", "{}").ok);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const auto a = (inside / "f").string(), b = (inside / "f.swap").string();
        const auto c = (inside / "sub").string(), e = (inside / "sub.swap").string();
        // RENAME_EXCHANGE swaps two names atomically. At every instant each granted path is either
        // the real entry or the link, never missing.
        while (!stop) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, c.c_str(), AT_FDCWD, e.c_str(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    int leaked = 0, read_ok = 0, append_ok = 0, replace_ok = 0;
    const std::string paths[] = {(inside / "f").string(), (inside / "sub" / "g").string()};
    // 1500 rounds over two paths give 3000 reads, 3000 appends and 3000 replacing writes, the "of
    // 3000 each" in the printed line.
    for (int i = 0; i < 1500; ++i) {
        for (const auto& p : paths) {
            const auto r = f.call("plugin:fs|read_file", nlohmann::json{{"path", p}}.dump());
            // A leak is a read that succeeded yet returned the outside file's text.
            if (r.ok && r.body.find("SECRET") != std::string::npos)
                ++leaked;
            // Success counts depend on timing and are only printed. The test asserts only that
            // nothing crossed to the outside.
            read_ok += r.ok;
            const HeaderList append = {{"path", p}, {"options", R"({"append":true})"}};
            append_ok += f.call("plugin:fs|write_file", "+", append, "application/octet-stream").ok;
            const HeaderList replace = {{"path", p}};
            replace_ok += f.call("plugin:fs|write_file", "granted", replace, "application/octet-stream").ok;
        }
    }
    stop = true;
    swapper.join();
    std::cout << "swaps " << swaps << ", reads answered " << read_ok << ", appends " << append_ok
              << ", replacing writes " << replace_ok << " of 3000 each\n";
    EXPECT_EQ(leaked, 0);
    // The outside files keep their contents and no new names, such as temporary files, appear
    // beside them.
    EXPECT_EQ(slurp(outside / "secret"), "SECRET");
    EXPECT_EQ(slurp(outside / "g"), "SECRET");
    std::set<std::string> outside_names;
    for (const auto& e : fs::directory_iterator(outside))
        outside_names.insert(e.path().filename().string());
    EXPECT_EQ(outside_names, (std::set<std::string>{"g", "secret"}));
}

// ---- file scope and writes ----

TEST(FileScopeTest, ComparesCanonicalPaths) {
    // FileScope compares resolved paths. ".." and "." collapse, and a linked folder reaches the
    // same file. The folder itself, a sibling, a relative name and "" are refused.
    TempDir d;
    write(d.path / "a" / "f.txt", "x");
    fs::create_symlink(d.path / "a", d.path / "link");
    FileScope scope;
    scope.allow((d.path / "a" / "f.txt").string());
    EXPECT_TRUE(scope.allows((d.path / "a" / "f.txt").string()));
    EXPECT_TRUE(scope.allows((d.path / "a" / ".." / "a" / "./f.txt").string()));
    EXPECT_TRUE(scope.allows((d.path / "link" / "f.txt").string()));
    EXPECT_FALSE(scope.allows((d.path / "a" / "g.txt").string()));
    EXPECT_FALSE(scope.allows((d.path / "a").string()));
    EXPECT_FALSE(scope.allows("f.txt"));
    EXPECT_FALSE(scope.allows(""));
    // A save target that does not exist yet.
    scope.allow((d.path / "new.adi").string());
    EXPECT_TRUE(scope.allows((d.path / "a" / ".." / "new.adi").string()));
}

TEST(FileWrites, ReplaceThroughATemporaryFileAndKeepTheMode) {
    TempDir d;
    const auto target = d.path / "log.adi";
    write(target, "old contents");
    ::chmod(target.c_str(), 0640);
    // A replacing write goes through a temporary file, keeps the existing 0640 mode, and leaves
    // exactly one entry in the folder.
    auto r = write_whole_file(target.string(), "new", {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(slurp(target), "new");
    // Masking with perms::all keeps only the nine permission bits, so setuid and similar bits do
    // not affect the comparison.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 1); // no temp left
    ASSERT_TRUE(write_whole_file(target.string(), "+more", {.append = true}).ok);
    EXPECT_EQ(slurp(target), "new+more");
    // create_new refuses a file that already exists and leaves its contents as they were.
    r = write_whole_file(target.string(), "x", {.create_new = true});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(slurp(target), "new+more");
}

TEST(FileWrites, AFailedWriteLeavesNothingBehind) {
    TempDir d;
    fs::create_directories(d.path / "dir");
    // The target is a directory, so the write fails with an error text holding "os error".
    auto r = write_whole_file((d.path / "dir").string(), "x", {});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("os error"), std::string::npos);
    r = write_whole_file((d.path / "missing" / "f").string(), "x", {});
    EXPECT_FALSE(r.ok);
    // The only entry is "dir": neither failed write left a temporary file or created the missing
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 1);
    EXPECT_FALSE(read_whole_file((d.path / "nope").string()).ok);
}

TEST(FileReads, OnlyTheRegularFileThatWasCheckedIsOpened) {
    TempDir d;
    const auto target = d.path / "log.adi";
    write(target, "checked");
    // check_now records what is at the path now. Read and write are then given that checked
    // result, not the bare path.
    const auto checked = check_now(target.string());
    // Another file moved over the name between the check and the open.
    write(d.path / "other", "other");
    // After the rename the name points at a different file. The read refuses with the
    // replaced-file text, and the append is refused too, so "other" keeps its contents.
    fs::rename(d.path / "other", target);
    auto r = read_whole_file(checked);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the file was replaced while it was being opened");
    r = write_whole_file(checked, "x", {.append = true});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(slurp(target), "other");
    // A pipe would hold the worker until someone writes to it.
    ASSERT_EQ(::mkfifo((d.path / "pipe").c_str(), 0600), 0);
    // Reading a FIFO would block until some writer opened it, so both reading and appending refuse
    // anything that is not a regular file.
    r = read_whole_file((d.path / "pipe").string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "not a regular file");
    EXPECT_FALSE(write_whole_file((d.path / "pipe").string(), "x", {.append = true}).ok);
}

namespace {

// Runs `body` in a child process; its exit status, or the signal that ended it.
struct ChildEnd {
    // signalled tells whether code holds a signal number or an exit status. -1 is only the default
    // before in_child fills it in.
    bool signalled = false;
    int code = -1;
};

// The child runs body and leaves through _exit, which skips atexit handlers and the test
// framework's teardown in the forked copy. The parent waits and reports either the exit status or
// the ending signal.
ChildEnd in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? ChildEnd{true, WTERMSIG(status)} : ChildEnd{false, WEXITSTATUS(status)};
}

// The names are sorted so they can be compared with a fixed vector whatever order the directory
// lists them in.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// A 64 KiB file-size limit stops a 1 MiB append part-way through. The 10000 original bytes must
// remain exactly, and nothing else may be left in the folder.
TEST(FileWrites, AFailedAppendCutsTheFileBackToItsOldLength) {
    // The file-size limit makes the kernel refuse the write part-way, as a full disk does.
    TempDir d;
    const auto target = d.path / "log.adi";
    const std::string old(10000, 'o');
    write(target, old);
    const auto end = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(1 << 20, 'n');
        const auto r = write_whole_file(target.string(), big, {.append = true});
        const auto fresh = write_whole_file((d.path / "new.adi").string(), big, {.append = true});
        // The child reports success only when the first append failed with errno 27 and the second
        // failed as well.
        return !r.ok && r.error.find("os error 27") != std::string::npos && !fresh.ok ? 0 : 1;
    });
    ASSERT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(slurp(target), old);
    EXPECT_EQ(names_in(d.path), std::vector<std::string>{"log.adi"}); // the file the append made is gone
}

TEST(FileWrites, AFullDiskLeavesAppendedAndReplacedFilesAsTheyWere) {
    // A small tmpfs of our own, in a private user and mount namespace.
    TempDir d;
    const auto mount_point = d.path / "disk";
    fs::create_directories(mount_point);
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    const auto end = in_child([&]() -> int {
        // An unprivileged user and mount namespace allows mounting a private tmpfs. Exit code 77
        // means this host does not allow it.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 77;
        // An unprivileged process must deny setgroups before writing gid_map. The maps make the
        // caller root inside the namespace, which is what mount needs.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        // 256 KiB holds the 100 KiB original, but a further 1 MiB exceeds it, so the write fails
        // with ENOSPC, errno 28.
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0)
            return 77;
        const auto target = mount_point / "log.adi";
        const std::string old(100 * 1024, 'o');
        if (!write_whole_file(target.string(), old, {}).ok)
            return 2;
        const std::string big(1 << 20, 'n');
        const auto appended = write_whole_file(target.string(), big, {.append = true});
        // Step 3: the append must fail with errno 28 and leave the file at its old length and
        // bytes.
        if (appended.ok || appended.error.find("os error 28") == std::string::npos || slurp(target) != old)
            return 3;
        const auto replaced = write_whole_file(target.string(), big, {});
        const std::vector<std::string> only_target{"log.adi"};
        // Step 4: a replacing write that runs out of space must keep the target intact and leave
        // no temporary file beside it.
        if (replaced.ok || slurp(target) != old || names_in(mount_point) != only_target)
            return 4;
        // The space the failed writes took is free again: a small write still fits.
        if (!write_whole_file(target.string(), old + "+", {}).ok || slurp(target) != old + "+")
            return 5;
        return 0;
    });
    ASSERT_FALSE(end.signalled);
    // 77 is the child's code for a namespace or mount it could not get, so the test is skipped
    // instead of failing.
    if (end.code == 77)
        GTEST_SKIP() << "no private user and mount namespace here: the full-disk case is not run";
    // The child's exit code is the number of the step that failed, or 0 when every step passed.
    EXPECT_EQ(end.code, 0) << "failed at step " << end.code;
}

// A write killed mid-way leaves its temporary file behind. The next write to the same target
// removes it, while names that merely look alike stay.
TEST(FileWrites, TheNextWriteRemovesWhatAWriteKilledBySigtermLeftBehind) {
    TempDir d;
    const auto target = d.path / "log.adi";
    write(target, "old");
    // Neighbours that only look alike stay.
    write(d.path / ".log.adi.backup", "mine");
    write(d.path / ".other.adi.yvo-write-abcdefgh", "another target's");
    const auto end = in_child([&] {
        // The write goes past the file-size limit part-way; the signal that brings turns into SIGTERM.
        ::signal(
            SIGXFSZ, +[](int) { ::raise(SIGTERM); });
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write_whole_file(target.string(), std::string(1 << 20, 'n'), {});
        return 0;
    });
    ASSERT_TRUE(end.signalled);
    EXPECT_EQ(end.code, SIGTERM);
    EXPECT_EQ(slurp(target), "old");
    const auto left = names_in(d.path);
    // Four names are expected: the target, the two look-alike neighbours and one leftover
    // temporary file.
    ASSERT_EQ(left.size(), 4u) << testing::PrintToString(left);
    // The leftover is found by its prefix, which is the target's name behind a dot followed by
    // ".yvo-write-".
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.rfind(".log.adi.yvo-write-", 0) == 0; }),
              1);

    ASSERT_TRUE(write_whole_file(target.string(), "new", {}).ok);
    EXPECT_EQ(slurp(target), "new");
    // After the next write only the leftover for log.adi is gone. The backup and the other
    // target's temporary file are kept.
    EXPECT_EQ(names_in(d.path),
              (std::vector<std::string>{".log.adi.backup", ".other.adi.yvo-write-abcdefgh", "log.adi"}));
}

TEST(WriteOptionsTest, AbsentOrUnreadableMeanCreateOrReplace) {
    const std::string bad = "{not json", append = R"({"append":true})";
    // No options header means create-or-replace: create is set and append is not.
    EXPECT_FALSE(parse_write_options(nullptr).append);
    EXPECT_TRUE(parse_write_options(nullptr).create);
    // Options that are not valid JSON fall back to the same defaults instead of failing the write.
    EXPECT_FALSE(parse_write_options(&bad).append);
    EXPECT_TRUE(parse_write_options(&append).append);
}

// ---- context thread ----

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
    Packed p;
    std::size_t stack = 0;
    // The builder reads the stack size of the thread it runs on, so the test can check the thread
    // that build_context_on_thread starts.
    ContextBuilder probe = [&](const EmbeddedAssetTable& a, const CspHashTable& h) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_app_context(a, h);
    };
    // The result is an optional: a value when building succeeds, empty otherwise.
    auto ctx = build_context_on_thread(probe, p.view.table(), p.view.hashes());
    ASSERT_TRUE(ctx.has_value());
    EXPECT_GE(stack, kContextThreadStack);
}

TEST(ContextThread, AFailureIsReportedNotThrown) {
    Packed p;
    // A builder that throws must produce an empty result and a log line with the exception's text,
    // not an exception in the caller.
    ContextBuilder failing = [](const EmbeddedAssetTable&, const CspHashTable&) -> AppContext {
        throw std::runtime_error("boom");
    };
    testing::internal::CaptureStderr();
    auto ctx = build_context_on_thread(failing, p.view.table(), p.view.hashes());
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ctx.has_value());
    EXPECT_NE(err.find("failed to build the application context: boom"), std::string::npos);
}

// ---- the bridge's gate and its message-channel form ----

namespace {

const std::string kOrigin = "yvo://localhost";
// The test key has the same 20-character length as a real bridge key.
const std::string kKey = std::string(20, 'k');

struct GateResult {
    bool taken = false;
    int replies = 0;
    CommandReply reply;
    std::string log;
};

// Puts one call through a new gate for kOrigin and kKey over the fixture's router. It records
// whether the gate took the call, how many replies came, the last reply, and what was logged.
GateResult through_gate(RouterFixture& f, BridgeCall call) {
    const BridgeGate gate(kOrigin, kKey, f.router);
    GateResult out;
    testing::internal::CaptureStderr();
    out.taken = gate.handle(std::move(call), [&](CommandReply r) {
        out.reply = std::move(r);
        ++out.replies;
    });
    out.log = testing::internal::GetCapturedStderr();
    return out;
}

// Builds an open_url call with a fixed in-scope URL. The page defaults to the origin's root and
// the window label to "main".
BridgeCall opener_call(HeaderList headers, std::string page = kOrigin + "/", std::string label = "main") {
    return {"plugin:opener|open_url", std::move(headers), R"({"url":"https://example.org/"})",
            std::move(page), std::move(label)};
}

} // namespace

TEST(BridgeGateTest, OnlyTheRunsKeyFromOurOwnPagesReachesACommand) {
    struct Case {
        const char* what;
        BridgeCall call;
        bool taken;
        bool ok;
    };
    // Each of these must hold for a call to pass: the key matches exactly, the page is on kOrigin,
    // the window label is not empty, and any origin header equals kOrigin. An origin of "null" is
    // refused even with the right key.
    const Case cases[] = {
        {"right key", opener_call({{"x-shell-key", kKey}, {"content-type", "application/json"}}), true, true},
        {"wrong key", opener_call({{"x-shell-key", std::string(20, 'x')}}), false, false},
        {"no key", opener_call({{"content-type", "application/json"}}), false, false},
        {"our origin header",
         opener_call({{"x-shell-key", kKey}, {"origin", kOrigin}, {"content-type", "application/json"}}),
         true, true},
        {"foreign page", opener_call({{"x-shell-key", kKey}}, "http://example.org/"), false, false},
        {"no window of ours", opener_call({{"x-shell-key", kKey}}, kOrigin + "/", ""), false, false},
        {"foreign origin header", opener_call({{"x-shell-key", kKey}, {"origin", "http://example.org"}}),
         false, false},
        {"data: or sandboxed frame", opener_call({{"x-shell-key", kKey}, {"origin", "null"}}), false, false},
        {"foreign frame without the key", opener_call({{"origin", "null"}}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RouterFixture f;
        const auto r = through_gate(f, c.call);
        EXPECT_EQ(r.taken, c.taken);
        // A taken call is answered exactly once. A refused one is dropped with no reply at all,
        // only a log line.
        EXPECT_EQ(r.replies, c.taken ? 1 : 0);
        EXPECT_EQ(f.opener.opened.size(), c.ok ? 1u : 0u);
        if (!c.taken) {
            EXPECT_NE(r.log.find("dropped a request for plugin:opener|open_url: "), std::string::npos)
                << r.log;
        }
    }
}

TEST(CommandPost, RefusedCallsAreDroppedUnreadAndOversizedOnesAnswerAnError) {
    struct Recorder : SchemeResponder {
        std::string* outcome;
        explicit Recorder(std::string* o) : outcome(o) {}
        // Combines the status, the X-Shell-Outcome header and the body into one string, so each
        // case compares a single outcome.
        void respond(int status, const std::string&, const HeaderList& headers, std::string body) override {
            std::string result;
            for (const auto& [k, v] : headers)
                if (k == "X-Shell-Outcome")
                    result = v;
            *outcome = std::to_string(status) + " " + result + ": " + body;
        }
        // A drop is recorded as "dropped", which the refused cases expect.
        void drop() override { *outcome = "dropped"; }
        void fail(const std::string&) override { *outcome = "failed"; }
    };
    const std::string too_large = "200 error: " + call_too_large_message();
    const std::string unread = "200 error: " + call_body_unread_message();
    const struct {
        const char* what;
        HeaderList headers;
        BodyRead read_as;
        const char* outcome;
        bool body_read;
    } cases[] = {
        {"no key", {{"content-type", "application/json"}}, BodyRead::complete, "dropped", false},
        {"wrong key", {{"x-shell-key", std::string(20, 'x')}}, BodyRead::too_large, "dropped", false},
        {"foreign frame", {{"x-shell-key", kKey}, {"origin", "null"}}, BodyRead::too_large, "dropped", false},
        {"over the limit",
         {{"x-shell-key", kKey}, {"content-type", "application/json"}},
         BodyRead::too_large,
         too_large.c_str(),
         true},
        // A body cut off mid-stream must not run the command on what arrived.
        {"a body that broke off",
         {{"x-shell-key", kKey}, {"content-type", "application/json"}},
         BodyRead::failed,
         unread.c_str(),
         true},
        {"a call",
         {{"x-shell-key", kKey}, {"content-type", "application/json"}},
         BodyRead::complete,
         "200 ok: null",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RouterFixture f;
        const BridgeGate gate(kOrigin, kKey, f.router);
        SchemeRequest req;
        req.method = "POST";
        req.headers = c.headers;
        req.page_uri = kOrigin + "/";
        req.window_label = "main";
        bool read = false;
        // The gate must check the key before reading the body. The refused cases expect read to
        // stay false, and an accepted read must ask for kMaxCallBody.
        req.read_body = [&](std::size_t limit, std::string& body) {
            read = true;
            EXPECT_EQ(limit, kMaxCallBody);
            // A body over the limit is returned empty, as the reader would leave it.
            body = c.read_as == BodyRead::too_large ? "" : R"({"url":"https://example.org/"})";
            return c.read_as;
        };
        std::string outcome;
        testing::internal::CaptureStderr();
        auto responder = std::make_unique<Recorder>(&outcome);
        answer_command_post(gate, "plugin:opener|open_url", std::move(req), std::move(responder));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(read, c.body_read);
        // Only the complete call reaches the opener. An oversized body or one that broke off
        // answers an error without running the command.
        EXPECT_EQ(f.opener.opened.size(), std::string(c.what) == "a call" ? 1u : 0u);
    }
}

TEST(CallOrderTest, CallsOnOneFileGoOnInTheOrderTheyArrivedAndOthersDoNotWait) {
    // arrive gives each call its place, with its file if that is already known. ready names the
    // file and the continuation to run. Calls on one file run in arrival order, and a call whose
    // file is not yet known holds back later calls.
    CallOrder order;
    std::vector<std::string> went;
    const auto note = [&](std::string what) { return [&went, what] { went.push_back(what); }; };
    const CallFile on_a{true, "/a"}, on_b{true, "/b"}, untold{};
    const auto w1 = order.arrive(on_a);   // a write to /a, its body not read yet
    const auto w2 = order.arrive(on_a);   // a second one
    const auto r1 = order.arrive(untold); // a read, which tells its file with its body
    const auto w3 = order.arrive(on_b);   // a write to /b
    // w2 is ready but waits behind w1 on /a.
    order.ready(w2, "/a", note("w2"));
    // w3 waits too, because r1 arrived earlier with its file unknown.
    order.ready(w3, "/b", note("w3")); // the read before it may be on /b
    EXPECT_TRUE(went.empty());
    order.ready(r1, "/c", note("r1"));
    // r1 turns out to be on /c and runs. That releases w3, which had only r1 ahead of it.
    EXPECT_EQ(went, (std::vector<std::string>{"r1", "w3"}));
    // The first write goes, and a later call on /a that is ready by the time it answers goes after
    // the second.
    order.ready(w1, "/a", [&] {
        went.push_back("w1");
        const auto w4 = order.arrive(on_a);
        order.ready(w4, "/a", note("w4"));
    });
    EXPECT_EQ(went, (std::vector<std::string>{"r1", "w3", "w1", "w2", "w4"}));
    // A call that ends without going on frees its place.
    const auto x = order.arrive(on_a), y = order.arrive(on_a);
    order.ready(y, "/a", note("y"));
    EXPECT_EQ(went.back(), "w4");
    // x ends with no file and no continuation. Its place is freed, so y, waiting behind it, runs,
    // and nothing is left waiting.
    order.ready(x, std::nullopt, {});
    EXPECT_EQ(went.back(), "y");
    EXPECT_EQ(order.waiting(), 0u);
    // Only file-writing commands keep an order. A dialog save and an application command run as
    // soon as they are ready.
    EXPECT_TRUE(CallOrder::keeps_order("plugin:fs|write_file"));
    EXPECT_FALSE(CallOrder::keeps_order("plugin:dialog|save"));
    EXPECT_FALSE(CallOrder::keeps_order("secret_get"));
}

TEST(CommandPost, CallsOnFilesGoOnInTheOrderTheyArrivedWhicheverBodyIsReadFirst) {
    struct Recorder : SchemeResponder {
        std::vector<std::string>* answers;
        std::string name;
        Recorder(std::vector<std::string>* a, std::string n) : answers(a), name(std::move(n)) {}
        void respond(int, const std::string&, const HeaderList&, std::string body) override {
            answers->push_back(name + " " + body);
        }
        void drop() override { answers->push_back(name + " dropped"); }
        void fail(const std::string&) override { answers->push_back(name + " failed"); }
    };
    // Both target and other are granted through save answers, so the reads and writes below are
    // admitted.
    RouterFixture f;
    TempDir d;
    const std::string target = (d.path / "log.adi").string(), other = (d.path / "other.adi").string();
    write(other, "other");
    for (const auto& path : {target, other}) {
        f.dialogs.save_answer = path;
        ASSERT_TRUE(f.call("plugin:dialog|save", "{}").ok);
    }
    const BridgeGate gate(kOrigin, kKey, f.router);
    // Bodies are read on workers, which this test runs by hand: the later ones first.
    std::vector<std::function<void()>> workers;
    // The first slot runs a job at once. The second queues it in workers, so the test decides the
    // order in which the bodies are read.
    const Executor exec{[](std::function<void()> fn) { fn(); },
                        [&](std::function<void()> fn) { workers.push_back(std::move(fn)); }};
    std::vector<std::string> answers;
    const auto post = [&](const std::string& name, const std::string& command, HeaderList headers,
                          std::string body) {
        SchemeRequest req;
        req.method = "POST";
        req.headers = std::move(headers);
        req.headers.push_back({"x-shell-key", kKey});
        req.page_uri = kOrigin + "/";
        req.window_label = "main";
        req.read_body = [body](std::size_t, std::string& out) {
            out = body;
            return BodyRead::complete;
        };
        answer_command_post(gate, command, std::move(req), std::make_unique<Recorder>(&answers, name), &exec);
    };
    const HeaderList write = {{"content-type", "application/octet-stream"}, {"path", target}};
    const auto read = [](const std::string& path) { return nlohmann::json{{"path", path}}.dump(); };
    const HeaderList json_body = {{"content-type", "application/json"}};
    // Posts in arrival order: two writes to target, a read of other, a read of target, then a
    // link.
    post("first write", "plugin:fs|write_file", write, "first");
    post("second write", "plugin:fs|write_file", write, "second");
    post("other read", "plugin:fs|read_file", json_body, read(other));
    post("read", "plugin:fs|read_file", json_body, read(target));
    post("link", "plugin:opener|open_url", json_body, R"({"url":"https://example.org/"})");
    ASSERT_EQ(workers.size(), 5u);
    // The workers run newest first, so the link's body is read first and the first write's body
    // last.
    for (auto it = workers.rbegin(); it != workers.rend(); ++it)
        (*it)();
    // A call on no file and one on another file wait for none of the writes.
    EXPECT_EQ(answers, (std::vector<std::string>{"link null", "other read other", "first write null",
                                                 "second write null", "read second"}));
    EXPECT_EQ(slurp(target), "second");
}

TEST(FileQueuesTest, OneFileTakesItsCallsInTurnWhileOtherFilesGoOn) {
    std::mutex mutex;
    std::vector<std::thread> threads;
    // Every job on a thread of its own: as much at once as the queues let through.
    FileQueues queues(Executor{[](std::function<void()> fn) { fn(); },
                               [&](std::function<void()> fn) {
                                   std::lock_guard lock(mutex);
                                   threads.emplace_back(std::move(fn));
                               }});
    std::vector<std::string> done;
    const auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        done.push_back(std::move(what));
    };
    std::promise<void> other_file_done;
    auto other_file = other_file_done.get_future();
    // The first call on A holds its file until the call on B has run: were B queued behind A,
    // it would wait out the bound.
    queues.run("/a", [&] {
        note(other_file.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? "a0 after b"
                                                                                        : "a0 alone");
    });
    for (int i = 1; i < 50; ++i)
        queues.run("/a", [&, i] { note("a" + std::to_string(i)); });
    queues.run("/b", [&] {
        note("b");
        other_file_done.set_value();
    });
    // Jobs can add threads while others are being joined. The size is therefore checked again
    // under the lock each time, and the join happens outside the lock so a job adding a thread is
    // not blocked.
    for (std::size_t joined = 0;;) {
        std::thread t;
        {
            std::lock_guard lock(mutex);
            if (joined == threads.size())
                break;
            t = std::move(threads[joined++]);
        }
        t.join();
    }
    // 50 calls on /a plus one on /b.
    ASSERT_EQ(done.size(), 51u);
    std::vector<std::string> on_a;
    for (const auto& what : done)
        if (what != "b")
            on_a.push_back(what);
    std::vector<std::string> in_turn{"a0 after b"};
    for (int i = 1; i < 50; ++i)
        in_turn.push_back("a" + std::to_string(i));
    EXPECT_EQ(on_a, in_turn);
    // b finishes first, since a0 cannot finish until b has run.
    EXPECT_EQ(done.front(), "b");
}

TEST(RefusalLogTest, TheFirstFewInFullThenOneCountAMinute) {
    // The clock is injected and starts at the epoch. Moving now forward lets the test reach the
    // one-minute mark without waiting.
    auto now = std::chrono::steady_clock::time_point{};
    std::string log;
    {
        RefusalLog refusals([&] { return now; });
        testing::internal::CaptureStderr();
        for (int i = 0; i < 40000; ++i)
            refusals.note("secret_get: wrong bridge key");
        log = testing::internal::GetCapturedStderr();
        // The first kInFull refusals are logged in full, followed by one notice line. The
        // remaining refusals out of 40000 are only counted.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), RefusalLog::kInFull + 1) << log;
        EXPECT_NE(log.find("[shell] dropped a request for secret_get: wrong bridge key\n"),
                  std::string::npos);
        EXPECT_NE(log.find("further dropped requests are counted, one line a minute"), std::string::npos);
        // A minute later the count so far comes out in one line.
        now += std::chrono::seconds(61);
        testing::internal::CaptureStderr();
        refusals.note("secret_get: wrong bridge key");
        refusals.note("secret_get: wrong bridge key");
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log,
                  "[shell] dropped 39996 more requests without this run's key or from outside our page\n");
        testing::internal::CaptureStderr();
    }
    // What is left is counted when the shell ends.
    log = testing::internal::GetCapturedStderr();
    // The log's destructor prints the count still pending, here the single note made after the
    // minute line.
    EXPECT_EQ(log, "[shell] dropped 1 more requests without this run's key or from outside our page\n");
}

TEST(ChannelMessage, CarriesCommandHeadersAndExactBytes) {
    // "AAH/PA==" is the Base64 of 00 01 ff 3c.
    const auto call = parse_channel_message(
        R"({"command":"plugin:fs|write_file","headers":{"X-Shell-Key":"k","Path":"%2Ftmp%2Fa"},"body":"AAH/PA=="})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->command, "plugin:fs|write_file");
    auto headers = call->headers;
    std::sort(headers.begin(), headers.end());
    // Header names are lower-cased, so "X-Shell-Key" and "Path" arrive as "x-shell-key" and
    // "path". Their values are untouched.
    EXPECT_EQ(headers, (HeaderList{{"path", "%2Ftmp%2Fa"}, {"x-shell-key", "k"}}));
    EXPECT_EQ(call->body, std::string("\0\1\377<", 4));

    // Each is refused: not an object, no command, a numeric command, a numeric header value,
    // headers given as an array, missing padding, a space inside the Base64, '=' in the middle, a
    // body that is not a string, and text that is not JSON.
    for (const char* bad :
         {R"("plugin:dialog|open")", R"({"headers":{}})", R"({"command":1})",
          R"({"command":"c","headers":{"a":1}})", R"({"command":"c","headers":[]})",
          R"({"command":"c","body":"AAH/PA="})", R"({"command":"c","body":"AA H/PA=="})",
          R"({"command":"c","body":"A=H/PA=="})", R"({"command":"c","body":[0]})", "not json"})
        EXPECT_FALSE(parse_channel_message(bad).has_value()) << bad;
}

TEST(ChannelMessage, AnswersKeepOutcomeTypeAndBytes) {
    using nlohmann::json;
    // Every answer carries ok, its content type, and the body in Base64, whether the body is raw
    // bytes, an error text or JSON. Bytes go over the channel unchanged this way.
    EXPECT_EQ(json::parse(channel_reply_json(CommandReply::bytes(std::string("\0\1\377<", 4)))),
              json({{"ok", true}, {"type", "application/octet-stream"}, {"body", "AAH/PA=="}}));
    EXPECT_EQ(json::parse(channel_reply_json(CommandReply::error("forbidden path: /x"))),
              json({{"ok", false}, {"type", "text/plain"}, {"body", "Zm9yYmlkZGVuIHBhdGg6IC94"}}));
    EXPECT_EQ(json::parse(channel_reply_json(CommandReply::json(nullptr))),
              json({{"ok", true}, {"type", "application/json"}, {"body", "bnVsbA=="}}));
}
