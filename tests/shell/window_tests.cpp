// The real shell in a real window: the harness (same library, scripted dialogs, a script run in
// the page) and the release program, under the display the test run provides or an Xvfb of our own.
#include "keyring_bus.hpp"
#include "x11_window.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Finds a top-level window by title and asks it to close (x11_close.cpp).
bool close_window_titled(const std::string& title, long pid);
bool window_titled_exists(const std::string& title, long pid);
int count_windows_titled(const std::string& title, long pid);

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "yvo-window-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Starts Xvfb when no display was given; the children inherit DISPLAY.
class DisplayEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (d && *d)
            return;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

const auto* const display_env = testing::AddGlobalTestEnvironment(new DisplayEnvironment);

struct RunResult {
    int exit_code = -1;
    bool timed_out = false;
    std::string out, err;
};

// Runs a program with its own home folders (and any further environment); kills it when it
// outlives the bound.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const fs::path& home,
          const std::vector<std::pair<std::string, std::string>>& env = {})
        : dir_(home / ("run-" + std::to_string(++n_))) {
        fs::create_directories(dir_);
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            // As a program started at a terminal's prompt has them (the run itself may be a
            // background job, which ignores SIGINT).
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
            setenv("GTK_A11Y", "none", 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            freopen((dir_ / "out").c_str(), "w", stdout);
            freopen((dir_ / "err").c_str(), "w", stderr);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string out() const { return slurp(dir_ / "out"); }
    pid_t pid() const { return pid_; }
    RunResult wait(std::chrono::seconds bound) {
        RunResult r;
        const auto until = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (!done_) {
            const pid_t w = waitpid(pid_, &status, WNOHANG);
            if (w == pid_) {
                done_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                r.timed_out = true;
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                done_ = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(dir_ / "out");
        r.err = slurp(dir_ / "err");
        return r;
    }

  private:
    static inline int n_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
    bool done_ = false;
};

std::string result_line(const std::string& out) {
    const auto pos = out.find("RESULT ");
    if (pos == std::string::npos)
        return {};
    return out.substr(pos + 7, out.find('\n', pos) - pos - 7);
}

// What the harness's script number n answered, or null when it never reported.
json script_result(const std::string& out, int n) {
    const std::string tag = "RESULT " + std::to_string(n) + " ";
    const auto at = out.find(tag);
    if (at == std::string::npos)
        return nullptr;
    return json::parse(out.substr(at + tag.size(), out.find('\n', at) - at - tag.size()));
}

std::string percent_decoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One-request-at-a-time HTTP server on loopback, counting the requests it was asked (and keeping
// each one's first line for the failure messages): its page, redirects
// (/redirect/<status>/<encoded target>), a file sent as an attachment (/attachment), a login it
// asks for (/login/<realm>: 401 with a Basic challenge, whatever the request carries) and its page
// after 10 s (/slow...). It also counts the requests that carried credentials.
class LoopbackHttp {
  public:
    explicit LoopbackHttp(std::string page = "<p>foreign page</p>\n") : page_(std::move(page)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                timeval tv{0, 100000};
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd_, &set);
                if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0)
                    continue;
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[4096];
                const auto n = read(c, buf, sizeof buf);
                if (n <= 0) {
                    // Closed without a request: the engine connects ahead of a navigation it may
                    // then refuse (a pre-connect). Nothing was asked, so nothing is counted.
                    {
                        std::lock_guard lock(mutex_);
                        lines_.push_back("(connection closed without a request, not counted)");
                    }
                    close(c);
                    continue;
                }
                const std::string request(buf, static_cast<std::size_t>(n));
                const std::string first = request.substr(0, request.find_first_of("\r\n"));
                std::string lowered = request;
                for (char& ch : lowered)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (lowered.find("\nauthorization:") != std::string::npos)
                    ++authorizations_;
                if (first.rfind("GET /count", 0) != 0) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(first);
                }
                std::string reply;
                if (request.rfind("GET /redirect/", 0) == 0) {
                    // /redirect/<status>/<percent-encoded target>
                    ++requests_;
                    const std::string rest = request.substr(14, request.find(' ', 14) - 14);
                    const std::string status = rest.substr(0, rest.find('/'));
                    reply = "HTTP/1.1 " + status +
                            " Moved\r\nLocation: " + percent_decoded(rest.substr(status.size() + 1)) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                } else if (request.rfind("GET /login/", 0) == 0) {
                    ++requests_;
                    const std::string realm =
                        percent_decoded(request.substr(11, request.find_first_of(" ?#", 11) - 11));
                    const std::string page = "<p>the station's own login refusal</p>";
                    reply =
                        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + realm +
                        "\"\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                        "\r\nConnection: close\r\n\r\n" + page;
                } else if (request.rfind("GET /attachment", 0) == 0) {
                    ++requests_;
                    const std::string file = "echo downloaded\n";
                    reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                            "Content-Disposition: attachment; filename=\"yvo-dl-attachment.sh\"\r\n"
                            "Content-Length: " +
                            std::to_string(file.size()) + "\r\nConnection: close\r\n\r\n" + file;
                } else if (request.find(" /slow") != std::string::npos &&
                           request.find(" /slow") < request.find('\n')) {
                    // An answer that keeps a navigation waiting, as a far server would.
                    ++requests_;
                    for (int i = 0; i < 100 && !stop_; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
                } else if (request.rfind("GET /count", 0) == 0) {
                    // Lets the page see that its navigation reached us.
                    const std::string count = std::to_string(requests_.load());
                    reply =
                        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                        "Content-Length: " +
                        std::to_string(count.size()) + "\r\nConnection: close\r\n\r\n" + count;
                } else {
                    ++requests_;
                    reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
                }
                (void)!write(c, reply.data(), reply.size());
                close(c);
            }
        });
    }
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return base() + "/away"; }
    // The first line of each request counted, in order, and a note for each empty connection.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int authorizations() const { return authorizations_; }

  private:
    std::string page_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> authorizations_{0};
    std::thread thread_;
};

const char* kCommandsScript = R"JS(
const out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The interface marks its root (the document element; the early placeholder used #app) once mounted.
const mounted = () => document.documentElement.classList.contains('app-mounted') ||
  !!document.getElementById('app')?.classList.contains('app-mounted');
for (let i = 0; i < 200 && !mounted(); i++) await sleep(50);
out.mounted = mounted();
out.flag = window.desktopShellFlag;
try { window.desktopShellFlag = false; } catch (e) {}
try { Object.defineProperty(window, 'desktopShellFlag', { value: false }); } catch (e) {}
out.flagAfterWrite = window.desktopShellFlag;
out.origin = location.origin;
out.secure = isSecureContext;
const page = await fetch('/');
out.csp = page.headers.get('Content-Security-Policy');
out.pageType = page.headers.get('Content-Type');
out.pageBody = await page.text();
const logs = await fetch('/logs');
out.logsType = logs.headers.get('Content-Type');
out.logsCsp = !!logs.headers.get('Content-Security-Policy');
const scripts = [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src'));
if (scripts.length) {
  const js = await fetch(scripts[0]);
  out.jsType = js.headers.get('Content-Type');
  out.jsCsp = js.headers.get('Content-Security-Policy');
}
window.__inline = 0;
const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.appendChild(s);
out.inlineRan = window.__inline === 1;
try { eval('1'); out.evalRan = true } catch (e) { out.evalRan = false }
const probe = document.createElement('div'); probe.setAttribute('style', 'width: 123px'); document.body.appendChild(probe);
out.styleAttrApplied = probe.style.width === '123px' && getComputedStyle(probe).width === '123px';
async function attempt(p) { try { return { ok: await p } } catch (e) { return { err: e } } }
out.open = await attempt(shellBridge.invoke('plugin:dialog|open', { options: { title: 'Pick', multiple: false, filters: [{ name: 'ADIF', extensions: ['adi'] }] } }));
const bytes = await attempt(shellBridge.invoke('plugin:fs|read_file', { path: out.open.ok }));
out.read = bytes.ok ? Array.from(new Uint8Array(bytes.ok)) : bytes;
out.handTyped = await attempt(shellBridge.invoke('plugin:fs|read_file', { path: '/etc/hostname' }));
out.save = await attempt(shellBridge.invoke('plugin:dialog|save', { options: { title: 'Save', defaultPath: 'x.zip' } }));
out.write = await attempt(shellBridge.invoke('plugin:fs|write_file', new Uint8Array([0, 1, 2, 255]),
  { headers: { path: encodeURIComponent(out.save.ok), options: JSON.stringify({}) } }));
out.message = await attempt(shellBridge.invoke('plugin:dialog|message', { message: 'x' }));
out.tray = await attempt(shellBridge.invoke('plugin:tray|new', {}));
out.fileUrl = await attempt(shellBridge.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
out.httpsUrl = await attempt(shellBridge.invoke('plugin:opener|open_url', { url: 'https://example.org/' }));
out.secretName = await attempt(shellBridge.invoke('secret_get', { name: 'other' }));
out.alert = String(window.alert('hi'));
out.confirm = window.confirm('sure?');
out.prompt = window.prompt('name?', 'default');
await sleep(100);
out.diagnostics = localStorage.getItem('yvo_dashboard_diagnostic_log') || '';
const wrong = fetch('/__shell_ipc__/' + encodeURIComponent('plugin:dialog|open'),
  { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Shell-Key': 'x'.repeat(20) }, body: '{}' })
  .then(() => 'answered', () => 'failed');
out.wrongKey = await Promise.race([wrong, sleep(1500).then(() => 'no answer')]);
out.popup = window.open('https://example.org/popup') === null;
return out;
)JS";

class ShellWindow : public testing::Test {
  protected:
    TempDir home;
    fs::path script(const std::string& body) {
        const auto p = home.path / ("script-" + std::to_string(++scripts_) + ".js");
        std::ofstream(p) << body;
        return p;
    }

  private:
    int scripts_ = 0;
};

} // namespace

TEST_F(ShellWindow, ServesTheStartPageAndAnswersTheCommands) {
    const auto picked = home.path / "picked.adi";
    std::ofstream(picked) << "<EOH>";
    const auto target = home.path / "saved.zip";
    Child child({YVO_HARNESS, "--report-window", "--script", script(kCommandsScript).string(),
                 "--open-answer", picked.string(), "--save-answer", target.string()},
                home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("WINDOW title=YVO仪表盘 size=1200x800 menu=0"), std::string::npos) << r.out;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);

    EXPECT_TRUE(o["mounted"].get<bool>());
    EXPECT_EQ(o["flag"], true);
    EXPECT_EQ(o["flagAfterWrite"], true);
    EXPECT_EQ(o["origin"], "yvo://localhost");
    EXPECT_EQ(o["secure"], true);
    const std::string csp = o["csp"];
    EXPECT_EQ(csp.rfind("default-src 'self'; connect-src 'self' ws: wss: http: https:; script-src 'self' "
                        "'wasm-unsafe-eval' 'sha256-",
                        0),
              0u)
        << csp;
    EXPECT_EQ(o["pageType"], "text/html");
    // The style nonce in the header is the one written into that response's inline style.
    const auto at = csp.find("'nonce-");
    ASSERT_NE(at, std::string::npos);
    const std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
    const std::string body = o["pageBody"];
    if (body.find("<style nonce=") != std::string::npos) {
        EXPECT_NE(body.find("nonce=\"" + nonce + "\""), std::string::npos);
    }
    EXPECT_EQ(o["logsType"], "text/html");
    EXPECT_EQ(o["logsCsp"], true);
    if (o.contains("jsType")) {
        EXPECT_EQ(o["jsType"], "text/javascript");
        EXPECT_TRUE(o["jsCsp"].is_null());
    }
    EXPECT_EQ(o["inlineRan"], false);
    EXPECT_EQ(o["evalRan"], false);
    EXPECT_EQ(o["styleAttrApplied"], false);

    EXPECT_EQ(o["open"]["ok"], picked.string());
    EXPECT_EQ(o["read"], json::parse("[60,69,79,72,62]"));
    EXPECT_EQ(o["handTyped"]["err"], "forbidden path: /etc/hostname");
    EXPECT_EQ(o["save"]["ok"], target.string());
    EXPECT_TRUE(o["write"].contains("ok")) << o["write"];
    EXPECT_EQ(slurp(target), std::string("\0\1\2\377", 4));
    EXPECT_EQ(o["message"]["err"],
              "plugin:dialog|message not allowed. Command not found in the access list of this window");
    // No box is shown and none is said yes to: `if (confirm(...))` does not go ahead.
    EXPECT_EQ(o["alert"], "undefined");
    EXPECT_EQ(o["confirm"], false);
    EXPECT_TRUE(o["prompt"].is_null());
    const std::string diagnostics = o["diagnostics"];
    for (const char* name : {"alert", "confirm", "prompt"})
        EXPECT_NE(diagnostics.find(std::string("[shell] window.") + name + "() shows nothing in this window"),
                  std::string::npos)
            << diagnostics;
    EXPECT_EQ(o["tray"]["err"], "plugin tray not found");
    EXPECT_EQ(o["secretName"]["err"], "unknown secret name");
    EXPECT_EQ(o["fileUrl"]["err"], "Not allowed to open url file:///etc/passwd");
    EXPECT_TRUE(o["httpsUrl"].contains("ok"));
    EXPECT_NE(r.out.find("OPENED https://example.org/\n"), std::string::npos);
    EXPECT_EQ(r.out.find("OPENED https://example.org/popup"), std::string::npos);
    EXPECT_EQ(o["popup"], true);
    // No answer: the request is ended at once, as a failed load, and nothing of it is kept.
    EXPECT_EQ(o["wrongKey"], "failed");
    EXPECT_NE(r.err.find("wrong bridge key"), std::string::npos) << r.err;
}

TEST_F(ShellWindow, TheMainFrameNeverLeavesTheOrigin) {
    // A script run from outside starts as a user gesture, as a click would: the address the
    // page leaves for goes to the system's browser, and its request never leaves the window.
    LoopbackHttp server;
    const std::string body =
        "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
        "location.href = '" +
        server.url() +
        "';\n"
        "await sleep(3000);\n"
        "const asked = Number(await (await fetch('" +
        server.base() +
        "/count')).text());\n"
        "return { href: location.href, flag: window.desktopShellFlag === true, asked };\n";
    Child child({YVO_HARNESS, "--script", script(body).string()}, home.path);
    const auto r = child.wait(60s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(o["flag"], true);
    EXPECT_EQ(o["asked"], 0) << r.err;
    EXPECT_NE(r.out.find("OPENED " + server.url()), std::string::npos) << r.out;
}

TEST_F(ShellWindow, NoWayOfNavigatingLeadsTheMainFrameAwayFromTheOrigin) {
    LoopbackHttp server;
    const std::string body = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Past the moment a script run from outside counts as a user gesture.
await sleep(1500);
// Gone with the document if any attempt replaced it, even for a moment.
window.__sameDocument = true;
const blob = URL.createObjectURL(new Blob(['<p>blob page</p>'], { type: 'text/html' }));
const targets = ['about:blank', 'foo:bar', 'mailto:someone@example.org', 'ws://127.0.0.1:1/', 'view-source:' + location.href,
  blob, 'data:text/html,<p>data page</p>', 'file:///etc/hostname', SERVER + '/away'];
const methods = {
  assign: (t) => location.assign(t),
  replace: (t) => location.replace(t),
  href: (t) => { location.href = t; },
  link: (t) => { const a = document.createElement('a'); a.href = t; document.body.appendChild(a); a.click(); a.remove(); },
  form: (t) => { const f = document.createElement('form'); f.method = 'post'; f.action = t; document.body.appendChild(f); f.submit(); f.remove(); },
  refresh: (t) => { const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + t; document.head.appendChild(m); setTimeout(() => m.remove(), 200); },
  self: (t) => window.open(t, '_self'),
};
const tried = [];
for (const [name, go] of Object.entries(methods)) {
  for (const t of targets) {
    try { go(t); } catch (e) {}
    tried.push(name + ' ' + t);
    await sleep(100);
  }
}
await sleep(1000);
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { href: location.href, same: window.__sameDocument === true, tried: tried.length, bridge };
)JS";
    const auto page = script("const SERVER = '" + server.base() + "';\n" + body);
    Child child({YVO_HARNESS, "--script", page.string()}, home.path);
    const auto r = child.wait(120s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    // The script's own continuation answered: the document it started in is still there.
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(o["same"], true);
    EXPECT_EQ(o["tried"], 63);
    EXPECT_EQ(o["bridge"], "unknown secret name");
    // Without a user gesture no address goes to the system's handlers either.
    EXPECT_EQ(r.out.find("OPENED"), std::string::npos) << r.out;
}

TEST_F(ShellWindow, LocalStorageSurvivesARestart) {
    {
        Child first({YVO_HARNESS, "--script",
                     script("localStorage.setItem('yvo_probe', 'kept');\n"
                            // a user closes the window a moment later, not within a millisecond
                            "await new Promise((r) => setTimeout(r, 1000)); return 1;")
                         .string()},
                    home.path);
        ASSERT_EQ(first.wait(60s).exit_code, 0);
    }
    Child second({YVO_HARNESS, "--script", script("return localStorage.getItem('yvo_probe');").string()},
                 home.path);
    const auto r = second.wait(60s);
    EXPECT_EQ(result_line(r.out), "\"kept\"") << r.out << r.err;
    EXPECT_TRUE(fs::exists(home.path / "data" / "net.tavlox.yvodashboard"));
}

TEST_F(ShellWindow, ClosingTheWindowEndsTheReleaseProgramWithZero) {
    // Arguments are ignored by the release program.
    Child child({YVO_DASHBOARD, "--unused", "argument"}, home.path);
    bool sent = false;
    for (int i = 0; i < 300 && !sent; ++i) {
        std::this_thread::sleep_for(100ms);
        sent = close_window_titled("YVO仪表盘", child.pid());
    }
    if (!sent) {
        const auto early = child.wait(1s);
        FAIL() << "no window appeared; exit " << early.exit_code << ": " << early.err;
    }
    const auto r = child.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ShellWindow, TheReleaseProgramTakesNoArgumentAndReadsNoFileOfItsOwn) {
    // What a user might try: asking for help, settings on the command line and in a settings file
    // in the program's configuration folder. None of it is the program's: the window opens as it
    // always does, nothing is printed about them, and closing it ends the program with 0. An
    // option of GTK's own is GTK's.
    const fs::path config = home.path / "config" / "net.tavlox.yvodashboard";
    fs::create_directories(config);
    std::ofstream(config / "settings.ini") << "[settings]\ngridApiBase=http://127.0.0.1:9\n";
    Child child({YVO_DASHBOARD, "--help", "-h", "--setting", "gridApiBase=http://127.0.0.1:9",
                 "--setting=voiceTestCallsign=BG5CMD", "--version", "--class=YvoProbe", "stray"},
                home.path);
    std::optional<X11WindowState> window;
    for (int i = 0; i < 300 && !window; ++i) {
        std::this_thread::sleep_for(100ms);
        window = window_state_titled("YVO仪表盘", child.pid());
    }
    const bool sent = window && close_window_titled("YVO仪表盘", child.pid());
    const auto r = child.wait(sent ? 30s : 1s);
    ASSERT_TRUE(sent) << "no window appeared; exit " << r.exit_code << ": " << r.out << r.err;
    EXPECT_EQ(window->class_name, "YvoProbe");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    for (const char* word : {"Usage", "usage", "setting", "argument", "help", "stray"})
        EXPECT_EQ(r.err.find(word), std::string::npos) << word << " in: " << r.err;
}

TEST_F(ShellWindow, AFailureWhileTheContextIsBuiltEndsWith101BeforeAnyWindow) {
    Child child({YVO_HARNESS, "--fail-context"}, home.path);
    const auto r = child.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.err.find("failed to build the application context: injected failure"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("READY"), std::string::npos);
    EXPECT_EQ(r.out.find("LOADED"), std::string::npos);
}

// ---- a web content process that ends under the window ----

namespace {

// The web content processes WebKit started for the shell `pid`: its children of that name.
std::vector<pid_t> web_processes_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ..."; the name may hold spaces and parentheses itself.
        const std::string stat = slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid &&
            stat.substr(open + 1, close - open - 1) == "WebKitWebProces") // comm keeps 15 bytes
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Polls `probe` every 100 ms for up to `bound`.
bool eventually(const std::function<bool()>& probe, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!probe()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

} // namespace

TEST_F(ShellWindow, AnEndedWebProcessIsStartedAgainUntilItKeepsEnding) {
    const auto body =
        script("const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
               "const mounted = () => document.documentElement.classList.contains('app-mounted');\n"
               "for (let i = 0; i < 400 && !mounted(); i++) await sleep(50);\n"
               "return { mounted: mounted(), path: location.pathname };");
    // Three loads, each ended by the test; the span is long so a slow machine still counts three.
    Child child({YVO_HARNESS, "--keep-open", "--web-process-end-span-s", "3600", "--script", body.string(),
                 "--script", body.string(), "--script", body.string()},
                home.path);
    std::vector<pid_t> ended;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("load " + std::to_string(k));
        const std::string result = "RESULT " + std::to_string(k) + " ";
        ASSERT_TRUE(eventually([&] { return child.out().find(result) != std::string::npos; }, 90s))
            << child.out();
        const auto line = child.out().substr(child.out().find(result) + result.size());
        EXPECT_EQ(json::parse(line.substr(0, line.find('\n'))),
                  json::parse(R"({"mounted":true,"path":"/dashboard"})"));
        const auto web = web_processes_of(child.pid());
        ASSERT_EQ(web.size(), 1u);
        // Each load runs in a process of its own.
        EXPECT_EQ(std::find(ended.begin(), ended.end(), web[0]), ended.end());
        ASSERT_EQ(kill(web[0], SIGKILL), 0);
        ended.push_back(web[0]);
    }
    // The third end in the span: a message instead of a fourth load.
    const std::string message_title = "YVO仪表盘：界面已停止";
    EXPECT_TRUE(eventually([&] { return window_titled_exists(message_title, child.pid()); }, 30s))
        << child.out();
    EXPECT_EQ(count_of(child.out(), "LOADED"), 3u) << child.out();
    EXPECT_EQ(count_of(child.out(), "READY"), 1u) << child.out();

    // The same shell process is still there, and the user can close its window.
    ASSERT_TRUE(close_window_titled("YVO仪表盘", child.pid()));
    const auto r = child.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(
        count_of(r.err,
                 "[shell] the web content process of window main ended (crashed); loading the start page "
                 "again\n"),
        2u)
        << r.err;
    EXPECT_EQ(
        count_of(r.err,
                 "[shell] the web content process of window main ended (crashed), 3 times within 3600 s; "
                 "showing a message instead of loading it again\n"),
        1u)
        << r.err;
}

// ---- the interface frame in the real shell ----

namespace {

const char* kWaitMounted = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mounted = () => document.documentElement.classList.contains('app-mounted');
for (let i = 0; i < 200 && !mounted(); i++) await sleep(50);
await sleep(300);
)JS";

} // namespace

TEST_F(ShellWindow, FrameMountsAndKeepsThemeAndLanguageAcrossARestart) {
    const std::string first = std::string(kWaitMounted) + R"JS(
const out = { mounted: mounted(), theme0: document.documentElement.getAttribute('data-theme'), title0: document.title };
// The choices as the frame stores them; the next start must apply them.
localStorage.setItem('yvo_theme', out.theme0 === 'dark' ? 'light' : 'dark');
localStorage.setItem('yvo_locale', 'en');
out.storedTheme = localStorage.getItem('yvo_theme');
out.storedLocale = localStorage.getItem('yvo_locale');
await sleep(1000);
return out;
)JS";
    json a;
    {
        Child child({YVO_HARNESS, "--script", script(first).string()}, home.path);
        const auto r = child.wait(90s);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        const auto line = result_line(r.out);
        ASSERT_FALSE(line.empty()) << r.out << r.err;
        a = json::parse(line);
    }
    EXPECT_EQ(a["mounted"], true);
    EXPECT_EQ(a["title0"], "YVO仪表盘");
    ASSERT_TRUE(a["theme0"].is_string()) << a;
    EXPECT_NE(a["storedTheme"], a["theme0"]);
    EXPECT_EQ(a["storedLocale"], "en");

    const std::string second =
        std::string(kWaitMounted) +
        "return { mounted: mounted(), theme: document.documentElement.getAttribute('data-theme'),"
        " title: document.title };";
    Child child({YVO_HARNESS, "--script", script(second).string()}, home.path);
    const auto r = child.wait(90s);
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json b = json::parse(line);
    EXPECT_EQ(b["mounted"], true);
    EXPECT_EQ(b["theme"], a["storedTheme"]);
    EXPECT_EQ(b["title"], "YVO Dashboard");
}

TEST_F(ShellWindow, FrameScreenshotsInLightAndDark) {
    // Written to the build folder (the README's pictures: shellScreenshots.test.ts). Each start applies
    // the theme stored by the run before it.
    {
        Child set({YVO_HARNESS, "--script",
                   script("localStorage.setItem('yvo_theme', 'light');\n"
                          "await new Promise((r) => setTimeout(r, 1000)); return 1;")
                       .string()},
                  home.path);
        ASSERT_EQ(set.wait(90s).exit_code, 0);
    }
    std::vector<std::string> shots;
    for (const std::string theme : {"light", "dark"}) {
        const auto png = fs::path(YVO_SCREENSHOT_DIR) / ("frame-" + theme + ".png");
        fs::create_directories(png.parent_path());
        fs::remove(png);
        const std::string body = std::string(kWaitMounted) +
                                 "const shown = document.documentElement.getAttribute('data-theme');\n"
                                 "localStorage.setItem('yvo_theme', 'dark');\n"
                                 "await sleep(1000);\n"
                                 "return shown;";
        Child child({YVO_HARNESS, "--script", script(body).string(), "--screenshot", png.string()},
                    home.path);
        const auto r = child.wait(90s);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(result_line(r.out), "\"" + theme + "\"") << r.out;
        EXPECT_NE(r.out.find("SCREENSHOT ok"), std::string::npos) << r.out << r.err;
        const auto bytes = slurp(png);
        ASSERT_GT(bytes.size(), 1000u);
        EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
        shots.push_back(bytes);
    }
    EXPECT_TRUE(shots[0] != shots[1]) << "light and dark look the same";
}

// ---- the interface's own file functions against the real commands ----

TEST_F(ShellWindow, InterfaceFileFunctionsSaveAndReadBackThroughTheDialogs) {
    // The interface's file-exchange module, bundled on its own; user scripts are not bound by the
    // page's policy, so it can run beside the packaged interface.
    const std::string bundle = slurp(YVO_FILE_EXCHANGE_BUNDLE);
    ASSERT_FALSE(bundle.empty());
    const auto target = home.path / "exports" / "log 备份.adi";
    fs::create_directories(target.parent_path());
    const std::string body = bundle + R"JS(
const fx = yvoFileExchange;
const out = { desktop: fx.isDesktopShell() };
out.saved = await fx.exportFile('log.adi', '<ADIF_VER:5>3.1.4 <EOH>\n呼号', 'text/plain');
const picked = await fx.pickAdifFiles();
out.names = picked ? picked.map((p) => p.name) : null;
out.text = picked ? new TextDecoder().decode(await picked[0].arrayBuffer()) : null;
out.cancelled = await fx.exportFile('again.adi', 'x', 'text/plain');
return out;
)JS";
    Child child({YVO_HARNESS, "--script", script(body).string(), "--save-answer", target.string(),
                 "--open-answer", target.string(), "--save-answer", "cancel"},
                home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["desktop"], true);
    EXPECT_EQ(o["saved"]["savedPath"], target.string()) << o;
    EXPECT_EQ(slurp(target), "<ADIF_VER:5>3.1.4 <EOH>\n呼号");
    EXPECT_EQ(o["names"], json::array({"log 备份.adi"}));
    EXPECT_EQ(o["text"], "<ADIF_VER:5>3.1.4 <EOH>\n呼号");
    EXPECT_EQ(o["cancelled"]["canceled"], true);
    EXPECT_NE(r.out.find("DIALOG save title=保存 log.adi default=log.adi"), std::string::npos) << r.out;
}

TEST_F(ShellWindow, CallsOnOneFileAreCarriedOutInTheOrderThePageSentThem) {
    // Back to back, none awaited before the next is sent: a write and a second write, a write and
    // a read, and the first two appends to a file that does not exist yet.
    const fs::path dir = home.path / "exports";
    fs::create_directories(dir);
    std::vector<std::string> args{YVO_HARNESS, "--save-answer", (dir / "log.adi").string()};
    for (int i = 0; i < 30; ++i) {
        args.push_back("--save-answer");
        args.push_back((dir / ("new-" + std::to_string(i) + ".adi")).string());
    }
    const std::string body = R"JS(
const encode = (text) => new TextEncoder().encode(text);
const save = (name) => shellBridge.invoke('plugin:dialog|save', { options: { defaultPath: name } });
const write = (path, text, options) => shellBridge.invoke('plugin:fs|write_file', encode(text),
  { headers: { path: encodeURIComponent(path), options: JSON.stringify(options || {}) } });
const read = (path) => shellBridge.invoke('plugin:fs|read_file', { path }).then((b) => new TextDecoder().decode(b));
const answer = (p) => p.then((v) => v, (e) => 'error: ' + e);
const wrong = { writeWrite: [], writeRead: [], appends: [] };
const target = await save('log.adi');
for (let i = 0; i < 200; i++) {
  const answers = await Promise.all([answer(write(target, 'first ' + i)), answer(write(target, 'second ' + i))]);
  const now = await answer(read(target));
  if (answers[0] !== null || answers[1] !== null || now !== 'second ' + i) wrong.writeWrite.push({ i, answers, now });
}
for (let i = 0; i < 200; i++) {
  const answers = await Promise.all([answer(write(target, 'written ' + i)), answer(read(target))]);
  if (answers[0] !== null || answers[1] !== 'written ' + i) wrong.writeRead.push({ i, answers });
}
for (let i = 0; i < 30; i++) {
  const path = await save('new-' + i + '.adi');
  const answers = await Promise.all([answer(write(path, 'line 1\n', { append: true })),
    answer(write(path, 'line 2\n', { append: true }))]);
  const now = await answer(read(path));
  if (answers[0] !== null || answers[1] !== null || now !== 'line 1\nline 2\n') wrong.appends.push({ i, answers, now });
}
return wrong;
)JS";
    args.push_back("--script");
    args.push_back(script(body).string());
    Child child(args, home.path);
    const auto r = child.wait(170s);
    ASSERT_FALSE(r.timed_out) << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["writeWrite"], json::array()) << o["writeWrite"].size() << " of 200";
    EXPECT_EQ(o["writeRead"], json::array()) << o["writeRead"].size() << " of 200";
    EXPECT_EQ(o["appends"], json::array()) << o["appends"].size() << " of 30";
    EXPECT_EQ(slurp(dir / "log.adi"), "written 199");
    // Each write replaced the file through one of its own beside it; none is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 31);
}

TEST_F(ShellWindow, PathsTypedIntoTheNativeDialogsAreTakenWithoutGtkCriticals) {
    // Typed as a user types: real key events, on a display of this test's own so no other
    // test's window takes the keyboard focus meanwhile.
    const fs::path folder = home.path / "picked";
    fs::create_directories(folder);
    std::ofstream(folder / "a.adi") << "<EOH>";
    const std::string body = R"JS(
const picked = await shellBridge.invoke('plugin:dialog|open', { options: { title: 'YVO typed pick', multiple: true,
  filters: [{ name: 'ADIF', extensions: ['adi', 'adif'] }] } });
const saved = await shellBridge.invoke('plugin:dialog|save', { options: { title: 'YVO typed save', defaultPath: 'log.adi',
  canCreateDirectories: true, filters: [{ name: 'ADIF', extensions: ['adi'] }] } });
return { picked, saved };
)JS";
    const std::string driver = R"SH(
set -u
timeout 90 "$HARNESS" --native-dialogs --script "$PAGE" &
shell=$!
type_into() { # title text
  for _ in $(seq 1 150); do
    [ -n "$(xdotool search --name "^$1\$")" ] && break
    sleep 0.2
  done
  sleep 1
  # The save dialog's name field holds the suggested name: typed over as a whole.
  xdotool key ctrl+a
  xdotool type --delay 40 "$2"
  sleep 0.5
  xdotool key Return
}
type_into 'YVO typed pick' "$FOLDER/a.adi"
type_into 'YVO typed save' "$FOLDER/out.adi"
wait $shell
)SH";
    setenv("HARNESS", YVO_HARNESS, 1);
    setenv("PAGE", script(body).c_str(), 1);
    setenv("FOLDER", folder.c_str(), 1);
    Child child({YVO_WITH_XVFB, "/bin/bash", "-c", driver}, home.path);
    const auto r = child.wait(150s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["picked"], json::array({(folder / "a.adi").string()})) << o;
    EXPECT_EQ(o["saved"], (folder / "out.adi").string()) << o;
    EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos) << r.err;
}

TEST_F(ShellWindow, NoDisplayEndsTheReleaseProgramWith101) {
    // The child runs without any display to open.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    Child child({YVO_DASHBOARD}, home.path);
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    const auto r = child.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.err.find("error while running application: "), std::string::npos) << r.err;
}

TEST_F(ShellWindow, NativeDialogRunsWhileThePageKeepsRunning) {
    // Another command is answered while the dialog is still waiting for the user.
    const std::string body = R"JS(
const order = [];
const dialog = shellBridge.invoke('plugin:dialog|open', { options: { title: 'YVO native pick' } })
  .then((answer) => { order.push('dialog'); return answer; });
const other = await shellBridge.invoke('plugin:fs|read_file', { path: '/etc/hostname' }).catch((e) => e);
order.push('other');
// More dialogs while one is up, none awaited: each is refused at once. The test closes the
// dialog once they all are.
const more = await Promise.all(Array.from({ length: 29 }, (_, i) =>
  shellBridge.invoke(i % 2 ? 'plugin:dialog|save' : 'plugin:dialog|open', { options: { title: 'YVO native pick' } })
    .then(() => 'answered', (e) => e)));
await shellBridge.invoke('plugin:opener|open_url', { url: 'https://example.org/all-refused' });
const answer = await dialog;
return { answer, other, order, more };
)JS";
    Child child({YVO_HARNESS, "--native-dialogs", "--script", script(body).string()}, home.path);
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        std::this_thread::sleep_for(100ms);
        shown = window_titled_exists("YVO native pick", child.pid());
    }
    ASSERT_TRUE(shown) << "no dialog appeared";
    std::this_thread::sleep_for(1s); // the page keeps ticking while the dialog is up
    bool refused = false;
    for (int i = 0; i < 600 && !refused; ++i) {
        refused = child.out().find("OPENED https://example.org/all-refused") != std::string::npos;
        if (!refused)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(refused) << child.out();
    EXPECT_EQ(count_windows_titled("YVO native pick", child.pid()), 1);
    // Closing the dialog's window is a cancel.
    const bool sent = close_window_titled("YVO native pick", child.pid());
    ASSERT_TRUE(sent) << "no dialog appeared";
    const auto r = child.wait(60s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_TRUE(o["answer"].is_null());
    EXPECT_EQ(o["other"], "forbidden path: /etc/hostname");
    EXPECT_EQ(o["order"], json::array({"other", "dialog"}));
    ASSERT_EQ(o["more"].size(), 29u);
    for (const auto& refused : o["more"])
        EXPECT_EQ(refused, "another file dialog is already open");
}

// ---- the main window as the X server sees it, and the SQL engine under the page's policy ----

namespace {

const std::string kMainTitle = "YVO仪表盘";

// Polls the window of `pid` until `ready` holds; the last state seen otherwise.
std::optional<X11WindowState>
wait_for_window(long pid, const std::function<bool(const X11WindowState&)>& ready, int polls = 300) {
    std::optional<X11WindowState> last;
    for (int i = 0; i < polls; ++i) {
        last = window_state_titled(kMainTitle, pid);
        if (last && ready(*last))
            break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

std::string describe(const std::optional<X11WindowState>& s) {
    if (!s)
        return "no window";
    return std::to_string(s->width) + "x" + std::to_string(s->height) + "+" + std::to_string(s->x) + "+" +
           std::to_string(s->y) + (s->viewable ? " viewable" : " not viewable");
}

} // namespace

TEST_F(ShellWindow, TheMainWindowOpensCentredAndCannotBeMadeSmallerThan800x600) {
    Child child({YVO_DASHBOARD}, home.path);
    const auto shown = wait_for_window(child.pid(), [](const X11WindowState& s) { return s.viewable; });
    ASSERT_TRUE(shown && shown->viewable) << describe(shown) << "\n" << child.wait(1s).err;

    EXPECT_EQ(shown->width, 1200);
    EXPECT_EQ(shown->height, 800);
    // A window manager keeps the user from shrinking it through these hints.
    EXPECT_TRUE(shown->has_min_size);
    EXPECT_EQ(shown->min_width, 800);
    EXPECT_EQ(shown->min_height, 600);
    EXPECT_FALSE(shown->has_max_size) << shown->max_width << "x" << shown->max_height;

    // Centred on whatever screen the display has, frame included when a window manager drew one.
    const int outer_x = shown->x - shown->frame_left, outer_y = shown->y - shown->frame_top;
    const int outer_w = shown->width + shown->frame_left + shown->frame_right;
    const int outer_h = shown->height + shown->frame_top + shown->frame_bottom;
    EXPECT_NEAR(outer_x, (shown->root_width - outer_w) / 2, 1) << describe(shown);
    EXPECT_NEAR(outer_y, (shown->root_height - outer_h) / 2, 1) << describe(shown);

    // Sizes asked for as a user dragging the border would, and what the window ends up at.
    const struct {
        int ask_w, ask_h, want_w, want_h;
    } drags[] = {{400, 300, 800, 600}, {700, 900, 800, 900}, {1000, 700, 1000, 700}};
    for (const auto& d : drags) {
        ASSERT_TRUE(resize_window_titled(kMainTitle, child.pid(), d.ask_w, d.ask_h));
        const auto now = wait_for_window(
            child.pid(), [&](const X11WindowState& s) { return s.width == d.want_w && s.height == d.want_h; },
            100);
        EXPECT_TRUE(now && now->width == d.want_w && now->height == d.want_h)
            << "asked " << d.ask_w << "x" << d.ask_h << ", shown " << describe(now);
    }

    ASSERT_TRUE(close_window_titled(kMainTitle, child.pid()));
    const auto r = child.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ShellWindow, TheSqlEngineCompilesAndRunsUnderThePagePolicy) {
    // The engine's loader chunk as the interface build named it.
    std::string loader;
    for (const auto& e : fs::directory_iterator(fs::path(YVO_DIST_DIR) / "assets")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("sql-wasm", 0) == 0 && e.path().extension() == ".js")
            loader = "/assets/" + name;
    }
    ASSERT_FALSE(loader.empty()) << "no engine loader in " << YVO_DIST_DIR;
    const std::string body = R"JS(
const out = {};
const res = await fetch('/sql-wasm.wasm');
out.status = res.status;
out.type = res.headers.get('Content-Type');
const bytes = await res.arrayBuffer();
// Compiling is allowed anywhere; the policy decides whether an instance may be made. The
// engine's imports are all functions, so inert ones are enough to make one.
let module = null;
try { module = await WebAssembly.compile(bytes); out.compiled = true } catch (e) { out.compiled = String(e) }
const imports = {};
for (const i of module ? WebAssembly.Module.imports(module) : []) (imports[i.module] ??= {})[i.name] = () => 0;
try {
  const instance = await WebAssembly.instantiate(module, imports);
  out.instantiated = instance.exports[Object.keys(instance.exports).find((k) =>
    instance.exports[k] instanceof WebAssembly.Memory)].buffer.byteLength > 0;
} catch (e) { out.instantiated = String(e) }
// Streaming takes only a response served as application/wasm.
try {
  out.streamed = (await WebAssembly.instantiateStreaming(fetch('/sql-wasm.wasm'), imports)).instance !== undefined;
} catch (e) { out.streamed = String(e) }
// The engine started as the backup database starts it: its loader, the packaged module.
try {
  const init = (await import(LOADER)).default;
  const SQL = await init({ locateFile: () => '/sql-wasm.wasm' });
  const db = new SQL.Database();
  db.run('CREATE TABLE qso (callsign TEXT)');
  db.run('INSERT INTO qso VALUES (?)', ['BG7YVO/呼号']);
  out.rows = db.exec('SELECT callsign, sqlite_version() FROM qso')[0].values;
  db.close();
} catch (e) { out.engine = String(e) }
return out;
)JS";
    const std::string page = "const LOADER = '" + loader + "';\n" + body;
    Child child({YVO_HARNESS, "--script", script(page).string()}, home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["status"], 200);
    EXPECT_EQ(o["type"], "application/wasm");
    EXPECT_EQ(o["compiled"], true) << o;
    EXPECT_EQ(o["instantiated"], true) << o;
    EXPECT_EQ(o["streamed"], true) << o;
    ASSERT_TRUE(o.contains("rows")) << o;
    ASSERT_EQ(o["rows"].size(), 1u) << o;
    EXPECT_EQ(o["rows"][0][0], "BG7YVO/呼号");
    EXPECT_EQ(o["rows"][0][1].get<std::string>().rfind("3.", 0), 0u) << o;
}

// ---- the bridge's message-channel fallback ----

namespace {

// The same calls over either transport; answers are recorded with their kind, so a text that
// came back where bytes belong shows up as a difference.
const char* kTransportScript = R"JS(
const kind = (v) => v instanceof ArrayBuffer ? { bytes: Array.from(new Uint8Array(v)) } : { [typeof v]: v };
const attempt = (p) => p.then((v) => ({ ok: kind(v) }), (e) => ({ err: kind(e) }));
const out = {};
out.open = await attempt(shellBridge.invoke('plugin:dialog|open', { options: { title: 'Pick', filters: [] } }));
out.read = await attempt(shellBridge.invoke('plugin:fs|read_file', { path: out.open.ok.string }));
out.handTyped = await attempt(shellBridge.invoke('plugin:fs|read_file', { path: '/etc/hostname' }));
out.message = await attempt(shellBridge.invoke('plugin:dialog|message', { message: 'x' }));
out.fileUrl = await attempt(shellBridge.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
out.save = await attempt(shellBridge.invoke('plugin:dialog|save', { options: { title: 'Save', defaultPath: 'b.bin' } }));
// Every byte value, and more than one chunk of the page's own encoder.
const big = new Uint8Array(100003).map((_, i) => (i * 7 + 3) % 256);
out.write = await attempt(shellBridge.invoke('plugin:fs|write_file', big.subarray(3),
  { headers: { path: encodeURIComponent(out.save.ok.string), options: JSON.stringify({}) } }));
const back = await shellBridge.invoke('plugin:fs|read_file', { path: out.save.ok.string });
out.readBack = back instanceof ArrayBuffer && back.byteLength === 100000 &&
  new Uint8Array(back).every((b, i) => b === big[i + 3]);
return out;
)JS";

} // namespace

TEST_F(ShellWindow, WhenAPostFailsTheBridgeAnswersTheSameOverTheMessageChannel) {
    const auto picked = home.path / "选 log.adi";
    std::ofstream(picked, std::ios::binary) << std::string("<EOH>\0\377", 7);
    const auto target = home.path / "备份.bin";
    const auto body = script(kTransportScript);
    struct Mode {
        const char* flag;
        const char* used;   // the transport every call must arrive on
        const char* unused; // and one that must never be seen
    };
    std::vector<json> results;
    for (const Mode mode : {Mode{nullptr, "CALL post ", "CALL channel "},
                            Mode{"--fail-ipc-posts", "CALL channel ", "CALL post "}}) {
        SCOPED_TRACE(mode.used);
        fs::remove(target);
        std::vector<std::string> argv{YVO_HARNESS,     "--script",      body.string(),  "--open-answer",
                                      picked.string(), "--save-answer", target.string()};
        if (mode.flag)
            argv.push_back(mode.flag);
        Child child(argv, home.path);
        const auto r = child.wait(90s);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto line = result_line(r.out);
        ASSERT_FALSE(line.empty()) << r.out << r.err;
        results.push_back(json::parse(line));
        const json& o = results.back();

        const auto ok = [](json v) { return json{{"ok", std::move(v)}}; };
        const auto err = [](std::string text) { return json{{"err", {{"string", std::move(text)}}}}; };
        EXPECT_EQ(o["open"], ok({{"string", picked.string()}}));
        EXPECT_EQ(o["read"], ok({{"bytes", {60, 69, 79, 72, 62, 0, 255}}}));
        EXPECT_EQ(o["handTyped"], err("forbidden path: /etc/hostname"));
        EXPECT_EQ(
            o["message"],
            err("plugin:dialog|message not allowed. Command not found in the access list of this window"));
        EXPECT_EQ(o["fileUrl"], err("Not allowed to open url file:///etc/passwd"));
        EXPECT_EQ(o["save"], ok({{"string", target.string()}}));
        EXPECT_TRUE(o["write"].contains("ok")) << o["write"];
        EXPECT_EQ(o["readBack"], true);
        std::string expected(100000, '\0');
        for (int i = 0; i < 100000; ++i)
            expected[i] = static_cast<char>(((i + 3) * 7 + 3) % 256);
        EXPECT_TRUE(slurp(target) == expected);

        // Eight calls, all on one transport; with posts failing only the first one tried a POST.
        std::size_t calls = 0;
        for (auto at = r.out.find(mode.used); at != std::string::npos; at = r.out.find(mode.used, at + 1))
            ++calls;
        EXPECT_EQ(calls, 8u) << r.out;
        EXPECT_EQ(r.out.find(mode.unused), std::string::npos) << r.out;
        std::size_t failed = 0;
        for (auto at = r.out.find("CALL failed-post "); at != std::string::npos;
             at = r.out.find("CALL failed-post ", at + 1))
            ++failed;
        EXPECT_EQ(failed, mode.flag ? 1u : 0u) << r.out;
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], results[1]);
}

// ---- attacks on the bridge from page scripts and frames ----

namespace {

// A frame that got hold of the key (the page above hands it over) and calls the commands worth having.
const char* kFramePage = R"HTML(<!doctype html><script>
addEventListener('message', async (e) => {
  const key = e.data.key, name = e.data.name;
  const out = { channel: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellIpc) };
  const calls = [['secret', 'secret_get', { name: 'aprs_passcode' }], ['read', 'plugin:fs|read_file', { path: 'GRANTED' }],
    ['open', 'plugin:opener|open_url', { url: 'https://example.org/from-a-frame' }], ['dialog', 'plugin:dialog|open', {}]];
  for (const [what, command, args] of calls) {
    const call = fetch('yvo://localhost/__shell_ipc__/' + encodeURIComponent(command), { method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Shell-Key': key }, body: JSON.stringify(args) })
      .then((r) => 'answered ' + r.status, () => 'failed');
    out[what] = await Promise.race([call, new Promise((r) => setTimeout(() => r('no answer'), 2000))]);
  }
  // The web view's message channel, if this frame had one.
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellIpc;
  out.overChannel = !channel ? 'absent' : await Promise.race([channel.postMessage({ command: 'secret_get',
    headers: { 'Content-Type': 'application/json', 'X-Shell-Key': key }, body: btoa('{"name":"aprs_passcode"}') })
    .then(() => 'answered', () => 'failed'), new Promise((r) => setTimeout(() => r('no answer'), 2000))]);
  parent.postMessage({ frame: name, out }, '*');
}, { once: true });
</script>)HTML";

} // namespace

TEST_F(ShellWindow, PageScriptsAndFramesReachNeitherTheKeyNorTheChannel) {
    const auto granted = home.path / "granted.adi";
    std::ofstream(granted) << "<EOH>";
    std::string frame = kFramePage;
    frame.replace(frame.find("GRANTED"), 7, granted.string());
    LoopbackHttp server(frame);
    // Our policy lets no other origin into a frame; a page served without one (a packaged path
    // without ".html" is served as HTML without the policy) shows what a frame could do if one got in.
    const auto site = home.path / "site";
    fs::create_directories(site);
    std::ofstream(site / "index.html") << "<!doctype html><p>start</p>";
    std::ofstream(site / "frames") << "<!doctype html><p>frames</p>";
    const std::string body = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const KEY = '__BRIDGE_KEY__';
const seen = [];
const note = (what, args) => { seen.push(what + ' ' + Array.from(args).map((a) => { try { return typeof a === 'string' ? a : JSON.stringify(a) } catch (e) { return String(a) } }).join(' ')) };
// A page script that wraps everything a bridge might use to send the key.
const realFetch = window.fetch;
window.fetch = function () { note('fetch', arguments); return realFetch.apply(this, arguments); };
const RealRequest = window.Request;
window.Request = function (u, i) { note('Request', arguments); return new RealRequest(u, i); };
const RealHeaders = window.Headers;
window.Headers = function (i) { note('Headers', arguments); return new RealHeaders(i); };
for (const m of ['append', 'set']) {
  const f = RealHeaders.prototype[m];
  RealHeaders.prototype[m] = function () { note('Headers.' + m, arguments); return f.apply(this, arguments); };
}
const realSetHeader = XMLHttpRequest.prototype.setRequestHeader;
XMLHttpRequest.prototype.setRequestHeader = function () { note('xhr', arguments); return realSetHeader.apply(this, arguments); };
const realStringify = JSON.stringify;
JSON.stringify = function () { const s = realStringify.apply(this, arguments); note('JSON', [s]); return s; };
for (const name of ['X-Shell-Key', 'x-shell-key', 'headers', 'signal', 'credentials', 'mode', 'window', 'referrer'])
  Object.defineProperty(Object.prototype, name, { configurable: true,
    get() { note('get ' + name, []); return undefined; }, set(v) { note('set ' + name, [v]); } });
const out = {};
const attempt = (p) => p.then((v) => ({ ok: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }), (e) => ({ err: e }));
out.open = await attempt(shellBridge.invoke('plugin:dialog|open', { options: { title: 'Pick' } }));
out.read = await attempt(shellBridge.invoke('plugin:fs|read_file', { path: out.open.ok }));
out.secret = await attempt(shellBridge.invoke('secret_get', { name: 'other' }));
out.bytes = await attempt(shellBridge.invoke('plugin:opener|open_url', new TextEncoder().encode('{}'),
  { headers: { 'X-Extra': 'x', 'x-shell-key': 'forged' } }));
for (const name of ['X-Shell-Key', 'x-shell-key', 'headers', 'signal', 'credentials', 'mode', 'window', 'referrer'])
  delete Object.prototype[name];
out.sawKey = seen.filter((s) => s.includes(KEY) || /x-shell-key/i.test(s));
out.sawFetch = seen.filter((s) => !s.startsWith('JSON'));
out.pageChannel = typeof window.webkit;
// Frames: another origin, a sandboxed one, and a data: document.
const frames = [['foreign', SERVER + '/frame', ''], ['sandboxed', SERVER + '/frame', 'allow-scripts'],
  ['data', 'data:text/html,' + encodeURIComponent(FRAME), '']];
const got = {};
window.addEventListener('message', (e) => { if (e.data && e.data.frame) got[e.data.frame] = e.data.out; });
for (const [name, src, sandbox] of frames) {
  const f = document.createElement('iframe');
  if (sandbox) f.sandbox = sandbox;
  f.addEventListener('load', () => f.contentWindow.postMessage({ key: KEY, name }, '*'), { once: true });
  f.src = src;
  document.body.appendChild(f);
}
for (let i = 0; i < 300 && Object.keys(got).length < frames.length; i++) await sleep(50);
out.frames = got;
return out;
)JS";
    const std::string page =
        "const SERVER = '" + server.base() + "';\nconst FRAME = " + json(frame).dump() + ";\n" + body;
    Child child({YVO_HARNESS, "--serve-dir", site.string(), "--script",
                 script("location.href = '/frames'; return location.pathname;").string(), "--script",
                 script(page).string(), "--open-answer", granted.string()},
                home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const json o = script_result(r.out, 2);
    ASSERT_FALSE(o.is_null()) << r.out << r.err;

    // The page's own calls work, and nothing it wrapped ever saw the key or a bridge request.
    EXPECT_EQ(o["open"]["ok"], granted.string());
    EXPECT_EQ(o["read"]["ok"], json::parse("[60,69,79,72,62]"));
    EXPECT_EQ(o["secret"]["err"], "unknown secret name");
    EXPECT_EQ(o["bytes"]["err"], "invalid arguments for command open_url: missing url") << o["bytes"];
    EXPECT_EQ(o["sawKey"], json::array()) << o;
    EXPECT_EQ(o["sawFetch"], json::array()) << o;
    EXPECT_EQ(o["pageChannel"], "undefined");

    // A frame with the key gets no answer: not a secret, not a file, no link opened, no dialog.
    for (const char* name : {"foreign", "sandboxed", "data"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(o["frames"].contains(name)) << o["frames"];
        const json& f = o["frames"][name];
        EXPECT_EQ(f["channel"], false);
        EXPECT_EQ(f["overChannel"], "absent");
        for (const char* call : {"secret", "read", "open", "dialog"})
            EXPECT_NE(f[call].get<std::string>().rfind("answered", 0), 0u) << call << ": " << f[call];
    }

    EXPECT_EQ(r.out.find("OPENED https://example.org/from-a-frame"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("DIALOG open title= "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("dropped a request for secret_get: not sent by our own page"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("wrong bridge key"), std::string::npos) << r.err;
}

// ---- calls that go wrong: each is answered once, on the transport it came by ----

TEST_F(ShellWindow, CallsThatGoWrongAreAnsweredOnceOnTheirOwnTransport) {
    const auto picked = home.path / "picked.adi";
    std::ofstream(picked) << "<EOH>";
    const std::string body = R"JS(
const attempt = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const out = {};
// The dialog layer throws: the page gets that as the answer, and the dialog is not asked again.
out.thrown = await attempt(shellBridge.invoke('plugin:dialog|open', { options: { title: 'Throws' } }));
out.next = await attempt(shellBridge.invoke('plugin:dialog|open', { options: { title: 'Next' } }));
// A header value the web view will not send is that call's error; the transport stays.
out.badHeader = await attempt(shellBridge.invoke('plugin:fs|write_file', new Uint8Array([1]),
  { headers: { path: encodeURIComponent(out.next.ok) + '\nx' } }));
out.after = await attempt(shellBridge.invoke('secret_get', { name: 'other' }));
return out;
)JS";
    Child child({YVO_HARNESS, "--script", script(body).string(), "--open-answer", "throw", "--open-answer",
                 picked.string()},
                home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["thrown"]["err"], "command open failed: scripted dialog failure") << o;
    EXPECT_EQ(o["next"]["ok"], picked.string()) << o;
    EXPECT_EQ(count_of(r.out, "DIALOG open title=Throws"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "CALL post plugin:dialog|open"), 2u) << r.out;
    EXPECT_TRUE(o["badHeader"]["err"].is_string()) << o;
    EXPECT_EQ(o["after"]["err"], "unknown secret name");
    EXPECT_EQ(count_of(r.out, "CALL post secret_get"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "CALL channel "), 0u) << r.out;
    EXPECT_EQ(slurp(picked), "<EOH>");
}

TEST_F(ShellWindow, OnceOnTheChannelLargeBodiesStillGoByPost) {
    // Every POST fails in transport: small calls move to the channel, a large one does not, so it
    // cannot hold the event loop while its body is decoded there.
    const auto target = home.path / "large.bin";
    const std::string body = R"JS(
const attempt = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
const out = {};
out.save = await attempt(shellBridge.invoke('plugin:dialog|save', { options: { title: 'Save' } }));
out.small = await attempt(shellBridge.invoke('plugin:fs|write_file', new Uint8Array(1000).fill(7),
  { headers: { path: encodeURIComponent(out.save.ok) } }));
out.large = await attempt(shellBridge.invoke('plugin:fs|write_file', new Uint8Array(2 * 1024 * 1024).fill(9),
  { headers: { path: encodeURIComponent(out.save.ok) } }));
return out;
)JS";
    Child child({YVO_HARNESS, "--fail-ipc-posts", "--script", script(body).string(), "--save-answer",
                 target.string()},
                home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_TRUE(o["small"].contains("ok")) << o;
    EXPECT_TRUE(o["large"].contains("err")) << o;
    EXPECT_EQ(slurp(target), std::string(1000, '\7'));
    EXPECT_EQ(count_of(r.out, "CALL channel plugin:fs|write_file"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "CALL failed-post plugin:fs|write_file"), 1u) << r.out;
}

// ---- calls without the key, by the thousand ----

namespace {

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(long pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

bool wait_for_output(const Child& child, const std::string& what) {
    for (int i = 0; i < 1200; ++i) {
        if (child.out().find(what) != std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

} // namespace

TEST_F(ShellWindow, CallsWithoutTheKeyAreDroppedAtOnceAndHoldNoMemory) {
    // The page floods the endpoint with calls that carry no key or a wrong one, small and 40 MB
    // large, and waits while the test measures the shell's memory before and after.
    const auto signal_file = home.path / "signal";
    std::ofstream(signal_file) << "wait";
    const std::string body = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const endpoint = '/__shell_ipc__/' + encodeURIComponent('secret_get');
const refused = (headers, body) => fetch(endpoint, { method: 'POST', headers, body }).then(() => 'answered', () => 'dropped');
const signalPath = await shellBridge.invoke('plugin:dialog|open', {});
const waitFor = async (word) => {
  for (let i = 0; i < 1200; i++) {
    if (new TextDecoder().decode(await shellBridge.invoke('plugin:fs|read_file', { path: signalPath })) === word) return;
    await sleep(100);
  }
};
const outcomes = {};
const flood = async (rounds) => {
  for (let b = 0; b < rounds; b++) {
    const batch = [];
    for (let i = 0; i < 500; i++) batch.push(refused(i % 2 ? {} : { 'X-Shell-Key': 'x'.repeat(20) }, '{}'));
    for (const o of await Promise.all(batch)) outcomes[o] = (outcomes[o] || 0) + 1;
  }
};
await flood(1); // the web view's own first allocations are not ours
await shellBridge.invoke('plugin:opener|open_url', { url: 'https://example.org/measure-before' });
await waitFor('go');
await flood(8);
const big = new Uint8Array(40 * 1024 * 1024).fill(1);
for (let i = 0; i < 5; i++) {
  const o = await refused({}, big);
  outcomes[o] = (outcomes[o] || 0) + 1;
}
await shellBridge.invoke('plugin:opener|open_url', { url: 'https://example.org/measure-after' });
await waitFor('done');
// Over the size limit the page's half refuses a call unsent (the shell would answer the same).
const tooLarge = new Uint8Array(256 * 1024 * 1024 + 1);
const page = await shellBridge.invoke('plugin:fs|write_file', tooLarge, { headers: { path: encodeURIComponent(signalPath) } })
  .then(() => 'written', (e) => e);
return { outcomes, page };
)JS";
    Child child({YVO_HARNESS, "--script", script(body).string(), "--open-answer", signal_file.string()},
                home.path);
    ASSERT_TRUE(wait_for_output(child, "OPENED https://example.org/measure-before")) << child.out();
    const long before = status_kb(child.pid(), "VmRSS");
    std::ofstream(signal_file) << "go";
    ASSERT_TRUE(wait_for_output(child, "OPENED https://example.org/measure-after")) << child.out();
    // The allocator gives freed memory back a moment later; a refused call that was kept never is.
    const long bound = before + 100 * 1024;
    long after = status_kb(child.pid(), "VmRSS");
    for (int i = 0; i < 300 && after >= bound; ++i) {
        std::this_thread::sleep_for(100ms);
        after = status_kb(child.pid(), "VmRSS");
    }
    const long peak = status_kb(child.pid(), "VmHWM");
    std::ofstream(signal_file) << "done";
    const auto r = child.wait(120s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    std::cout << "shell memory around 4,500 calls without the key, five of them 40 MB: " << before / 1024
              << " MB before, " << peak / 1024 << " MB at most, " << after / 1024 << " MB after ("
              << std::thread::hardware_concurrency() << " cores)\n";
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["outcomes"], json({{"dropped", 4505}})) << o;
    // Nothing of the refused calls stays.
    EXPECT_LT(after, bound) << before << " kB before, " << after << " kB after";
    EXPECT_EQ(o["page"], "the call's body is larger than the limit of 268435456 bytes");
    EXPECT_EQ(slurp(signal_file), "done");
    // A handful of lines in full, the rest as one count.
    EXPECT_LE(count_of(r.err, "[shell] dropped"), 7u) << r.err;
    EXPECT_NE(r.err.find("[shell] dropped 4500 more requests"), std::string::npos) << r.err;
}

// ---- no box, no file and no other page gets past the window's own pages ----

TEST_F(ShellWindow, NoScriptDialogFromAnyFrameReachesTheScreen) {
    // Each frame calls the three boxes and tells the page what it got; a box on the screen would
    // hold its frame, and the page would never hear back.
    LoopbackHttp server(R"HTML(<!doctype html><script>
const r = { alert: String(alert('from a station page')), confirm: confirm('sure?'), prompt: prompt('name?', 'x') };
parent.postMessage({ frame: location.hash.slice(1), r }, '*');
</script>)HTML");
    const std::string body = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const got = {};
window.addEventListener('message', (e) => { if (e.data && e.data.frame) got[e.data.frame] = e.data.r; });
// The station preview as the settings page makes it, and a frame that would be allowed boxes.
for (const [name, sandbox] of [['preview', PREVIEW], ['modals', PREVIEW + ' allow-modals'], ['plain', null]]) {
  const f = document.createElement('iframe');
  if (sandbox !== null) f.sandbox = sandbox;
  f.src = SERVER + '/page#' + name;
  document.body.appendChild(f);
}
// A child frame of our own origin has the engine's own functions, not the page's.
const child = document.createElement('iframe');
document.body.appendChild(child);
const own = { confirm: child.contentWindow.confirm('delete everything?'), prompt: child.contentWindow.prompt('name?', 'x') };
for (let i = 0; i < 400 && Object.keys(got).length < 3; i++) await sleep(50);
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { got, own, bridge, href: location.href };
)JS";
    const std::string page = "const SERVER = '" + server.base() + "';\nconst PREVIEW = " +
                             json("allow-scripts allow-forms allow-same-origin allow-popups").dump() + ";\n" +
                             body;
    Child child({YVO_HARNESS, "--script", script(page).string()}, home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    const json refused = {{"alert", "undefined"}, {"confirm", false}, {"prompt", nullptr}};
    for (const char* frame : {"preview", "modals", "plain"})
        EXPECT_EQ(o["got"][frame], refused) << frame << ": " << o;
    EXPECT_EQ(o["own"], json({{"confirm", false}, {"prompt", nullptr}})) << o;
    EXPECT_EQ(o["bridge"], "unknown secret name");
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    // The frames that were allowed boxes asked for them; a few lines say so, and no more.
    EXPECT_NE(r.err.find("[shell] a page's confirm() box was not shown"), std::string::npos) << r.err;
    EXPECT_LE(count_of(r.err, "box was not shown"), 5u) << r.err;
}

TEST_F(ShellWindow, NoFrameRaisesALoginBoxAndNoCredentialsAreSent) {
    // A station page in the preview and one in a plain frame each ask for a login of their own.
    // The harness reports every login the engine asks the window for and, once it has been dealt
    // with, the window's widgets: the engine's own box would be one of them.
    LoopbackHttp server;
    const std::string body =
        std::string(kWaitMounted) + "const SERVER = '" + server.base() + "';\n" +
        "const PREVIEW = " + json("allow-scripts allow-forms allow-same-origin allow-popups").dump() + ";\n" +
        R"JS(
for (const [realm, sandbox] of [['Station preview', PREVIEW], ['Plain frame', null]]) {
  const f = document.createElement('iframe');
  if (sandbox !== null) f.sandbox = sandbox;
  f.src = SERVER + '/login/' + encodeURIComponent(realm);
  document.body.appendChild(f);
}
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { bridge, href: location.href };
)JS";
    Child child({YVO_HARNESS, "--keep-open", "--report-logins", "--script", script(body).string()},
                home.path);
    const auto widget_reports = [&] { return count_of(child.out(), "\nWIDGETS"); };
    const bool both = eventually([&] { return widget_reports() >= 2; }, 90s);
    // Anything more the engine had to say about them comes before this answer.
    ASSERT_TRUE(eventually([&] { return child.out().find("RESULT ") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(500ms);
    close_window_titled("YVO仪表盘", child.pid());
    const auto r = child.wait(30s);
    ASSERT_TRUE(both) << r.out << r.err;
    EXPECT_NE(r.out.find("LOGIN 127.0.0.1 Station preview"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LOGIN 127.0.0.1 Plain frame"), std::string::npos) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WIDGETS", 0) == 0) {
            EXPECT_EQ(line.find("WebKitAuthenticationDialog"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(server.authorizations(), 0);
    const json o = json::parse(result_line(r.out));
    EXPECT_EQ(o["bridge"], "unknown secret name");
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_NE(r.err.find("[shell] a login asked for by 127.0.0.1 was refused"), std::string::npos) << r.err;
}

TEST_F(ShellWindow, NoFrameOpensThePrintDialog) {
    // A station page in a plain frame prints as soon as it loads, and so does our own page. The
    // harness reports every print the engine asks the window for and, once it has been dealt
    // with, the window's widgets: GTK's print dialog would be one of them, and while it is up the
    // frame's script would be held and never tell the page it went on.
    LoopbackHttp server(R"HTML(<!doctype html><script>
print();
parent.postMessage({ printed: true }, '*');
</script>)HTML");
    const std::string body = std::string(kWaitMounted) + "const SERVER = '" + server.base() + "';\n" + R"JS(
let frame = null;
window.addEventListener('message', (e) => { if (e.data && e.data.printed) frame = 'went on'; });
const f = document.createElement('iframe');
f.src = SERVER + '/page';
document.body.appendChild(f);
for (let i = 0; i < 400 && !frame; i++) await sleep(50);
window.print();
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { frame, own: 'went on', bridge, href: location.href };
)JS";
    Child child({YVO_HARNESS, "--keep-open", "--report-prints", "--script", script(body).string()},
                home.path);
    ASSERT_TRUE(eventually([&] { return child.out().find("RESULT ") != std::string::npos; }, 90s))
        << child.out();
    // The widgets after the page's own print come a moment after its answer.
    EXPECT_TRUE(eventually([&] { return count_of(child.out(), "\nWIDGETS") >= 2; }, 10s)) << child.out();
    close_window_titled("YVO仪表盘", child.pid());
    const auto r = child.wait(30s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "\nPRINT\n"), 2u) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WIDGETS", 0) == 0) {
            EXPECT_EQ(line.find("Print"), std::string::npos) << line;
        }
    }
    const json o = json::parse(result_line(r.out));
    EXPECT_EQ(o["frame"], "went on") << o;
    EXPECT_EQ(o["own"], "went on") << o;
    EXPECT_EQ(o["bridge"], "unknown secret name");
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(count_of(r.err, "[shell] a page's print() was refused\n"), 2u) << r.err;
}

namespace {

struct FileRedirect {
    int status;
    bool preview; // the settings preview's sandbox, else a plain frame
};

// Tests that act on the display as a whole, as a user does: they give a window the keyboard and
// press keys, or find the keyring's prompt by its window class. The keyboard's focus is the
// display's, and another test's window takes it as it comes up, so they run alone (see the
// tests' CMakeLists).
class ShellWindowWholeDisplay : public ShellWindow {
  protected:
    // Where a password keyring is kept from one start to the next.
    fs::path kept_keyrings() const { return home.path / "keyrings"; }
    // That keyring, holding both secrets as a first run typed them into the remote-control panel;
    // every start of it after this finds it locked.
    void store_both_in_password_keyring();
};

class ShellWindowFileRedirect : public ShellWindow, public testing::WithParamInterface<FileRedirect> {};

} // namespace

// The engine itself refuses a frame's redirect to a file: address, before the shell is asked, and
// reporting that refusal ends its web process. Whatever the engine does, the window comes back with
// its page and bridge.
TEST_P(ShellWindowFileRedirect, LeavesTheWindowWithItsPageAndBridge) {
    LoopbackHttp server;
    const std::string first =
        std::string(kWaitMounted) + "const SERVER = '" + server.base() + "';\n" + "const SANDBOX = " +
        json(GetParam().preview ? "allow-scripts allow-forms allow-same-origin allow-popups" : "").dump() +
        ";\nconst away = SERVER + '/redirect/" + std::to_string(GetParam().status) + "/' + " +
        "encodeURIComponent('file:///etc/hostname');\n" + R"JS(
sessionStorage.setItem('loads', '1');
const f = document.createElement('iframe');
if (SANDBOX) f.sandbox = SANDBOX;
f.src = away;
document.body.appendChild(f);
(async () => {
  for (let i = 0; i < 60; i++) {
    await sleep(250);
    try { if (Number(await (await fetch(SERVER + '/count')).text()) > 0) break; } catch (e) {}
  }
  await sleep(3000);
  sessionStorage.setItem('stayed', 'yes');
  location.reload();
})();
return 'framed';
)JS";
    const std::string second = std::string(kWaitMounted) + R"JS(
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { href: location.href, mounted: mounted(), bridge, stayed: sessionStorage.getItem('stayed') };
)JS";
    Child child({YVO_HARNESS, "--script", script(first).string(), "--script", script(second).string()},
                home.path);
    const auto r = child.wait(120s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const json o = script_result(r.out, 2);
    ASSERT_FALSE(o.is_null()) << r.out << r.err;
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(o["mounted"], true) << o;
    EXPECT_EQ(o["bridge"], "unknown secret name");
    EXPECT_EQ(r.err.find("showing a message"), std::string::npos) << r.err;
    const bool ended = r.err.find("web content process of window main ended") != std::string::npos;
    std::cout << GetParam().status << " to file: in a " << (GetParam().preview ? "preview" : "plain")
              << " frame: the web process " << (ended ? "ended and the page was loaded again" : "lived on")
              << "\n";
}

INSTANTIATE_TEST_SUITE_P(PreviewAndPlainFrames, ShellWindowFileRedirect,
                         testing::Values(FileRedirect{302, true}, FileRedirect{307, true},
                                         FileRedirect{302, false}, FileRedirect{307, false}),
                         [](const testing::TestParamInfo<FileRedirect>& info) {
                             return std::to_string(info.param.status) +
                                    (info.param.preview ? "_preview" : "_plain");
                         });

// A station page that sends its frame to a file: address four times within a minute, each a
// redirect of another kind: the web process ends each time. The window loads the interface again
// twice; the third end brings the message, whose button (Enter takes it) loads the interface
// again, and the fourth end is reloaded as the first was.
TEST_F(ShellWindowWholeDisplay, FourFileRedirectsInAMinuteNeverLeaveTheWindowWithoutItsInterface) {
    LoopbackHttp server;
    std::vector<std::string> args{YVO_HARNESS, "--web-process-end-span-s", "3600"};
    for (const int status : {301, 303, 308, 302}) {
        const std::string frame =
            std::string(kWaitMounted) + "const f = document.createElement('iframe');\n" +
            "f.src = " + json(server.base() + "/redirect/" + std::to_string(status) + "/").dump() +
            " + encodeURIComponent('file:///etc/hostname');\n" +
            "document.body.appendChild(f);\nreturn 'framed';";
        args.insert(args.end(), {"--script", script(frame).string()});
    }
    const std::string last = std::string(kWaitMounted) + R"JS(
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { href: location.href, mounted: mounted(), bridge };
)JS";
    args.insert(args.end(), {"--script", script(last).string()});
    Child child(args, home.path);

    const std::string message_title = "YVO仪表盘：界面已停止";
    ASSERT_TRUE(eventually([&] { return window_titled_exists(message_title, child.pid()); }, 120s))
        << child.out();
    EXPECT_EQ(count_of(child.out(), "LOADED"), 3u) << child.out();
    std::this_thread::sleep_for(500ms); // a user reads it before pressing the button
    ASSERT_TRUE(press_key_in_window_titled(message_title, child.pid(), "Return"));
    EXPECT_TRUE(eventually([&] { return !window_titled_exists(message_title, child.pid()); }, 10s));

    // The harness closes the window once the fifth load has answered.
    const auto r = child.wait(120s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json o = script_result(r.out, 5);
    ASSERT_FALSE(o.is_null()) << r.out << r.err;
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(o["mounted"], true) << o;
    EXPECT_EQ(o["bridge"], "unknown secret name");
    EXPECT_EQ(count_of(r.out, "LOADED"), 5u) << r.out;
    EXPECT_EQ(count_of(r.out, "READY"), 1u) << r.out;
    EXPECT_EQ(count_of(r.err, "; loading the start page again\n"), 3u) << r.err;
    EXPECT_EQ(count_of(r.err, "showing a message instead of loading it again\n"), 1u) << r.err;
    EXPECT_EQ(
        count_of(r.err, "[shell] loading the start page of window main again, as asked on the message\n"), 1u)
        << r.err;
}

namespace {

struct Redirect {
    int status;
    const char* target; // "ORIGIN" stands for our own start page
};

class ShellWindowRedirect : public ShellWindow, public testing::WithParamInterface<Redirect> {};

} // namespace

TEST_P(ShellWindowRedirect, LeavesTheWindowOnItsOwnPageWithTheBridge) {
    LoopbackHttp server;
    std::string target = GetParam().target;
    if (target == "ORIGIN")
        target = "yvo://localhost/";
    // The page leaves for an outside address that sends the main frame on elsewhere. Should it
    // still be there once the answer came, it loads itself again; either way the next load of our
    // page reports what the window shows.
    const std::string first = "const SERVER = '" + server.base() + "';\n" +
                              "const away = SERVER + '/redirect/" + std::to_string(GetParam().status) +
                              "/' + " + "encodeURIComponent(" + json(target).dump() + ");\n" + R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
sessionStorage.setItem('loads', '1');
(async () => {
  await sleep(1500); // past the moment a script run from outside counts as a user gesture
  location.href = away;
  for (let i = 0; i < 60; i++) {
    await sleep(250);
    try { if (Number(await (await fetch(SERVER + '/count')).text()) > 0) break; } catch (e) {}
  }
  await sleep(1500);
  sessionStorage.setItem('stayed', 'yes');
  location.reload();
})();
return 'started';
)JS";
    const std::string second = std::string(kWaitMounted) + R"JS(
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { href: location.href, mounted: mounted(), flag: window.desktopShellFlag === true, bridge,
  loads: sessionStorage.getItem('loads'), stayed: sessionStorage.getItem('stayed') };
)JS";
    // The web process would stop the first request before any answer could redirect it: here
    // only the web view's policy stands between the answer and the main frame.
    Child child({YVO_HARNESS, "--without-navigation-guard", "--script", script(first).string(), "--script",
                 script(second).string()},
                home.path);
    const auto r = child.wait(120s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const json o = script_result(r.out, 2);
    ASSERT_FALSE(o.is_null()) << r.out << r.err;
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(o["mounted"], true) << o;
    EXPECT_EQ(o["flag"], true);
    EXPECT_EQ(o["bridge"], "unknown secret name");
    EXPECT_EQ(count_of(r.out, "LOADED"), 2u) << r.out;
    // Without a user gesture nothing goes to the system's browser.
    EXPECT_EQ(r.out.find("OPENED"), std::string::npos) << r.out;
    std::cout << "redirect " << GetParam().status << " to " << target << ": the page "
              << (o["stayed"] == "yes" ? "stayed" : "was loaded again") << "\n";
}

INSTANTIATE_TEST_SUITE_P(ToDataBlankAndOurOrigin, ShellWindowRedirect,
                         testing::Values(Redirect{302, "data:text/html,<p>data page</p>"},
                                         Redirect{307, "data:text/html,<p>data page</p>"},
                                         Redirect{302, "about:blank"}, Redirect{307, "about:blank"},
                                         Redirect{302, "ORIGIN"}, Redirect{307, "ORIGIN"}),
                         [](const testing::TestParamInfo<Redirect>& info) {
                             const std::string t = info.param.target;
                             return std::to_string(info.param.status) + (t.rfind("data:", 0) == 0 ? "_data"
                                                                         : t == "about:blank"     ? "_blank"
                                                                                              : "_origin");
                         });

// Every way our page can send the main frame to an outside address: the request never leaves, so
// no answer is awaited, and the page's own loads and the bridge's posts go on at once. A frame
// with the settings preview's sandbox still loads and navigates on the web.
TEST_F(ShellWindow, AnOutsideNavigationOfTheMainFrameIsStoppedBeforeItsRequestLeaves) {
    LoopbackHttp server("<p>station page</p><script>if (!location.search) setTimeout(() => { "
                        "location.href = '?again'; }, 100);</script>\n");
    const std::string body = std::string(kWaitMounted) + "const SERVER = '" + server.base() + "';\n" + R"JS(
window.__sameDocument = true;
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts allow-forms allow-same-origin allow-popups');
let frameLoads = 0;
frame.onload = () => { frameLoads++; };
frame.src = SERVER + '/frame';
document.body.appendChild(frame);
for (let i = 0; i < 100 && frameLoads < 2; i++) await sleep(100);
await sleep(1500); // past the moment a script run from outside counts as a user gesture
const methods = {
  href: (t) => { location.href = t; },
  assign: (t) => location.assign(t),
  replace: (t) => location.replace(t),
  fragment: (t) => { location.href = t + '#part'; },
  link: (t) => { const a = document.createElement('a'); a.href = t; document.body.appendChild(a); a.click(); a.remove(); },
  formGet: (t) => { const f = document.createElement('form'); f.action = t; document.body.appendChild(f); f.submit(); f.remove(); },
  formPost: (t) => { const f = document.createElement('form'); f.method = 'post'; f.action = t; document.body.appendChild(f); f.submit(); f.remove(); },
  self: (t) => window.open(t, '_self'),
  refresh: (t) => { const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + t; document.head.appendChild(m); setTimeout(() => m.remove(), 200); },
};
const out = { frameLoads, methods: {} };
for (const [name, go] of Object.entries(methods)) {
  go(SERVER + '/slow/' + name);
  await sleep(400);
  // Held, the page's loads would fail until the outside answer came, 10 s later. The refusal
  // itself takes a moment on a loaded machine; wait for it well within those 10 s.
  const refusing = performance.now();
  while (performance.now() - refusing < 7000 && !(await fetch('/').then((r) => r.ok, () => false)))
    await sleep(50);
  const loads = [];
  for (let i = 0; i < 3; i++)
    loads.push(await fetch('/').then((r) => r.status, (e) => String(e)));
  const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
  out.methods[name] = { loads, bridge };
}
out.asked = Number(await (await fetch(SERVER + '/count')).text());
out.href = location.href;
out.same = window.__sameDocument === true;
return out;
)JS";
    Child child({YVO_HARNESS, "--script", script(body).string()}, home.path);
    const auto r = child.wait(120s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["frameLoads"], 2) << o;
    ASSERT_EQ(o["methods"].size(), 9u) << o;
    for (const auto& [name, m] : o["methods"].items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m["loads"], json::parse("[200,200,200]")) << m;
        EXPECT_EQ(m["bridge"], "unknown secret name") << m;
        EXPECT_NE(r.err.find("instead of " + server.base() + "/slow/" + name), std::string::npos) << r.err;
    }
    // Only the frame's two loads reached the outside server.
    EXPECT_EQ(o["asked"], 2) << testing::PrintToString(server.asked()) << r.err;
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(o["same"], true);
    EXPECT_EQ(count_of(r.out, "LOADED"), 1u) << r.out;
    // Every call went by POST: none failed and fell back to the message channel.
    EXPECT_EQ(r.out.find("CALL channel "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OPENED"), std::string::npos) << r.out;
}

// A web link the user clicks: the system's browser opens it and the main frame never starts a
// navigation, so not one of the page's loads or bridge calls around the click fails.
TEST_F(ShellWindow, AWebLinkTheUserClicksOpensInTheBrowserWithoutStoppingThePage) {
    LoopbackHttp server;
    const std::string body = "const SERVER = '" + server.base() + "';\n" + R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const link = document.createElement('a');
link.href = SERVER + '/slow/click';
link.textContent = 'station page';
link.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:block;background:#fff';
let clickedAt = 0;
link.addEventListener('click', (e) => {
  // A page held up on a loaded machine gets the driver's next click before the cover is in
  // place; that one is the test's, not the user's, and the window leaves it alone.
  if (clickedAt) return e.preventDefault();
  clickedAt = performance.now();
  // Later clicks of the test land on a cover that does nothing.
  setTimeout(() => { link.replaceWith(Object.assign(document.createElement('div'), { style: link.style.cssText })); });
});
document.body.appendChild(link);
const out = { fetches: 0, fetchFails: [], calls: 0, callFails: [], fetchesAfter: 0, callsAfter: 0 };
const started = performance.now();
// Past the click: at least 1.5 s and ten of each sent meanwhile, however slow a loaded machine
// makes each call (bounded, so a stuck page still ends).
const running = () => {
  if (!clickedAt) return performance.now() - started < 60000;
  const since = performance.now() - clickedAt;
  return since < 30000 && (since < 1500 || out.fetchesAfter < 10 || out.callsAfter < 10);
};
const fetches = (async () => {
  while (running()) {
    out.fetches++;
    if (clickedAt) out.fetchesAfter++;
    fetch('/').catch((e) => out.fetchFails.push(String(e)));
    await sleep(5);
  }
})();
while (running()) {
  out.calls++;
  if (clickedAt) out.callsAfter++;
  await shellBridge.invoke('secret_get', { name: 'other' }).then((v) => out.callFails.push(String(v)), (e) => {
    if (e !== 'unknown secret name') out.callFails.push(String(e));
  });
}
await fetches;
await sleep(300);
out.clicked = clickedAt > 0;
out.asked = Number(await (await fetch(SERVER + '/count')).text());
out.href = location.href;
return out;
)JS";
    const std::string driver = R"SH(
set -u
timeout 100 "$HARNESS" --script "$PAGE" &
shell=$!
for _ in $(seq 1 150); do
  w=$(xdotool search --onlyvisible --name 'YVO' | head -n1)
  [ -n "$w" ] && break
  sleep 0.2
done
sleep 2
# Clicked until the page is done: the first click that lands on the link is the one measured.
for _ in $(seq 1 60); do
  kill -0 $shell 2>/dev/null || break
  xdotool mousemove --window "$w" 400 300 click 1
  sleep 1
done
wait $shell
)SH";
    setenv("HARNESS", YVO_HARNESS, 1);
    setenv("PAGE", script(body).c_str(), 1);
    Child child({YVO_WITH_XVFB, "/bin/bash", "-c", driver}, home.path);
    const auto r = child.wait(150s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    ASSERT_EQ(o["clicked"], true) << o;
    EXPECT_GE(o["fetchesAfter"].get<int>(), 10) << o;
    EXPECT_GE(o["callsAfter"].get<int>(), 10) << o;
    EXPECT_EQ(o["fetchFails"], json::array()) << o;
    EXPECT_EQ(o["callFails"], json::array()) << o;
    EXPECT_EQ(o["asked"], 0) << o << testing::PrintToString(server.asked());
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;
    EXPECT_EQ(count_of(r.out, "OPENED " + server.base() + "/slow/click\n"), 1u) << r.out;
    EXPECT_EQ(r.out.find("CALL channel "), std::string::npos);
    EXPECT_EQ(r.err.find("instead of "), std::string::npos) << r.err;
}

namespace {

// Every entry under `dir`, as paths relative to it.
std::set<std::string> tree_of(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.insert(fs::relative(it->path(), dir).string());
    return out;
}

} // namespace

TEST_F(ShellWindow, NoDownloadFromThePageOrAFrameWritesAFile) {
    // The frame offers a file of its own by a link, and points a frame of its own at an answer
    // sent as an attachment.
    LoopbackHttp server(R"HTML(<!doctype html><body><script>
const a = document.createElement('a');
a.download = 'yvo-dl-frame.sh'; a.href = 'data:text/plain,echo%20frame'; document.body.appendChild(a); a.click();
const f = document.createElement('iframe'); f.src = '/attachment'; document.body.appendChild(f);
</script>)HTML");
    const std::string body = "const SERVER = '" + server.base() + "';\n" + R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const click = (href, name) => {
  const a = document.createElement('a');
  a.href = href;
  if (name) a.download = name;
  document.body.appendChild(a); a.click(); a.remove();
};
click('data:text/plain,echo%20top', 'yvo-dl-top-data.sh');
await sleep(500);
click(URL.createObjectURL(new Blob(['[Desktop Entry]\n'])), 'yvo-dl-top.desktop');
await sleep(500);
const f = document.createElement('iframe');
f.src = SERVER + '/page';
document.body.appendChild(f);
const g = document.createElement('iframe');
g.src = SERVER + '/attachment';
document.body.appendChild(g);
// The frame's page, its attachment frame and ours: three asked for.
for (let i = 0; i < 80; i++) {
  await sleep(250);
  try { if (Number(await (await fetch(SERVER + '/count')).text()) >= 3) break; } catch (e) {}
}
await sleep(2000);
const asked = Number(await (await fetch(SERVER + '/count')).text());
const bridge = await shellBridge.invoke('secret_get', { name: 'other' }).catch((e) => e);
return { asked, bridge, href: location.href };
)JS";
    const auto before = tree_of(home.path);
    const auto downloads_before = tree_of(home.path / "Downloads");
    Child child({YVO_HARNESS, "--script", script(body).string()}, home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    EXPECT_EQ(o["asked"], 3) << o << testing::PrintToString(server.asked());
    EXPECT_EQ(o["bridge"], "unknown secret name");
    EXPECT_EQ(o["href"].get<std::string>().rfind("yvo://localhost/", 0), 0u) << o;

    // What the run added to the home folder: the shell's own folders and the test's files, no file
    // of any download and nothing in ~/Downloads. The home is also the run's XDG_RUNTIME_DIR: once the
    // page makes an audio output, the web process's GStreamer looks for the sound server there and
    // makes its runtime folder `pulse` on the way.
    std::vector<std::string> added;
    for (const auto& e : tree_of(home.path))
        if (!before.count(e))
            added.push_back(e);
    for (const auto& e : added) {
        const std::string top = e.substr(0, e.find('/'));
        EXPECT_TRUE(top == "data" || top == "cache" || top == "config" || top.rfind("run-", 0) == 0 ||
                    top.rfind("script-", 0) == 0 || top == "dconf" || top.rfind("dbus-", 0) == 0 ||
                    top == "bus" || top == "pulse")
            << e;
        EXPECT_EQ(e.find("yvo-dl-"), std::string::npos) << e;
        EXPECT_EQ(e.find(".desktop"), std::string::npos) << e;
    }
    EXPECT_EQ(tree_of(home.path / "Downloads"), downloads_before);
    // One line for each download the engine started: our data: link and both attachments (a blob:
    // address is refused as a navigation before it could become one).
    EXPECT_EQ(count_of(r.err, "[shell] refused a download of data:text/plain,echo%20top\n"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "[shell] refused a download of " + server.base() + "/attachment\n"), 2u)
        << r.err;
}

TEST_F(ShellWindow, ADialogAnswerLongerThanTheSystemAllowsIsRefusedAtOnce) {
    const std::string too_long = (home.path / std::string(PATH_MAX + 10, 'a')).string();
    const std::string body = R"JS(
const attempt = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const out = {};
out.open = await attempt(shellBridge.invoke('plugin:dialog|open', { options: { title: 'Pick' } }));
out.save = await attempt(shellBridge.invoke('plugin:dialog|save', { options: { title: 'Save' } }));
out.read = await attempt(shellBridge.invoke('plugin:fs|read_file', { path: LONG }));
out.write = await attempt(shellBridge.invoke('plugin:fs|write_file', new Uint8Array([1]),
  { headers: { path: encodeURIComponent(LONG) } }));
return out;
)JS";
    const std::string page = "const LONG = " + json(too_long).dump() + ";\n" + body;
    Child child({YVO_HARNESS, "--script", script(page).string(), "--open-answer", too_long, "--save-answer",
                 too_long},
                home.path);
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    const auto line = result_line(r.out);
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    const json o = json::parse(line);
    const std::string limit =
        "the path is longer than the system allows (" + std::to_string(PATH_MAX - 1) + " bytes)";
    EXPECT_EQ(o["open"], json({{"err", "the chosen file cannot be used: " + limit}})) << o;
    EXPECT_EQ(o["save"], json({{"err", "the chosen file cannot be used: " + limit}})) << o;
    EXPECT_EQ(o["read"], json({{"err", "invalid arguments for command read_file: " + limit}})) << o;
    EXPECT_EQ(o["write"], json({{"err", "invalid arguments for command write_file: " + limit}})) << o;
}

// ---- the keyring, signals and the program's end ----

namespace {

// A gnome-keyring-daemon of the test's own on a private session bus
// (tests/e2e/support/private-keyring.sh under dbus-run-session): nothing reaches the user's
// keyring, and the bus, the daemon and the keyring's prompter end with it. Without a login
// keyring the daemon holds no keyring at all, as on a desktop where none was ever made. A
// password keyring is kept in `kept` from one start to the next: made unlocked at the first, it
// is locked at every later one (its password is kKeyringPassword).
constexpr const char* kKeyringPassword = "k3yring";
class PrivateKeyring {
  public:
    PrivateKeyring(const fs::path& dir, bool login_keyring) : PrivateKeyring(dir, login_keyring, {}) {}
    static PrivateKeyring password_keyring(const fs::path& dir, const fs::path& kept) {
        return PrivateKeyring(dir, true, kept);
    }
    PrivateKeyring(PrivateKeyring&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)),
          bus_(std::move(other.bus_)), daemon_(other.daemon_) {}

  private:
    PrivateKeyring(const fs::path& dir, bool login_keyring, const fs::path& kept) {
        fs::create_directories(dir);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0); // one group: the destructor can end whatever is left of it
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            // The prompter the daemon has the bus start shows on the test's display, with a home of
            // its own and no accessibility bus.
            for (const char* name :
                 {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
                setenv(name, dir.c_str(), 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            setenv("GTK_A11Y", "none", 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            if (!kept.empty())
                execlp("dbus-run-session", "dbus-run-session", "--", "bash", YVO_PRIVATE_KEYRING,
                       "password-keyring", kept.c_str(), static_cast<char*>(nullptr));
            else
                execlp("dbus-run-session", "dbus-run-session", "--", "bash", YVO_PRIVATE_KEYRING,
                       login_keyring ? static_cast<char*>(nullptr) : "no-login-keyring",
                       static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        // "bus ADDRESS", then "ready" once the daemon takes calls.
        std::string got;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (got.find("\nready\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
            timeval tv{0, 100000};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(out[0], &set);
            if (select(out[0] + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            char buf[512];
            const auto n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        const auto at = got.find("bus ");
        if (at != std::string::npos && got.find("\nready\n") != std::string::npos)
            bus_ = got.substr(at + 4, got.find('\n', at) - at - 4);
        if (const auto d = got.find("\ndaemon "); d != std::string::npos)
            daemon_ = std::atoi(got.c_str() + d + 8);
    }

  public:
    ~PrivateKeyring() {
        if (input_ >= 0)
            close(input_); // the script ends its daemon, then dbus-run-session its bus
        if (pid_ <= 0)
            return;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(100ms);
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // DBUS_SESSION_BUS_ADDRESS of the private bus; empty when the keyring did not come up.
    const std::string& bus() const { return bus_; }
    // Whether the daemon that came up is still running (an abort leaves at most a zombie).
    bool daemon_up() const {
        std::ifstream stat("/proc/" + std::to_string(daemon_) + "/stat");
        std::string pid, name, state;
        return daemon_ > 0 && stat >> pid >> name >> state && state != "Z";
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string bus_;
    pid_t daemon_ = 0;
};

// Counts the keyring's prompts as the bus carries them (dbus-monitor): each Prompt call is a
// dialog of the keyring's own on the screen.
class PromptWatch {
  public:
    explicit PromptWatch(const std::string& bus) {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execlp("dbus-monitor", "dbus-monitor", "--address", bus.c_str(),
                   "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                const auto n = read(fd_, buf, sizeof buf);
                if (n <= 0)
                    return;
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
        // The monitor gives up its own name once it watches the bus.
        eventually(
            [this] {
                std::lock_guard lock(mutex_);
                return text_.find("member=NameLost") != std::string::npos;
            },
            10s);
    }
    ~PromptWatch() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::size_t prompts() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto at = text_.find("method call"); at != std::string::npos;
             at = text_.find("method call", at + 1))
            n += text_.compare(text_.find("member=", at), 13, "member=Prompt") == 0;
        return n;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

// Whether a child has not ended yet (it is not reaped here, so Child::wait still sees how it ended).
bool running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The keyring's prompt windows ("Choose password for new keyring", ...): gcr's prompter.
constexpr const char* kPrompterClass = "Gcr-prompter";

// The password typed into the keyring's unlock prompt, and Enter.
std::vector<std::string> password_keys() {
    std::vector<std::string> keys;
    for (const char c : std::string(kKeyringPassword))
        keys.emplace_back(1, c);
    keys.emplace_back("Return");
    return keys;
}

// Lets a page that polls the loopback server's /count go on: one request it counts.
void poke(const LoopbackHttp& server) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const auto port = std::stoi(server.base().substr(server.base().rfind(':') + 1));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string go = "GET /go HTTP/1.0\r\n\r\n";
        (void)!write(s, go.data(), go.size());
        char buf[256];
        while (read(s, buf, sizeof buf) > 0) {
        }
    }
    close(s);
}

// The page's lines from the keyring's side in the diagnostic log.
const char* kSecretsLog = R"JS(
const secretsLog = () => JSON.parse(localStorage.getItem('yvo_dashboard_diagnostic_log') || '[]')
  .map((e) => String(e.message)).filter((m) => m.startsWith('[secrets]'));
const put = (name, value) => shellBridge.invoke('secret_set', { name, value });
const read = async (name) => (await shellBridge.invoke('secret_get', { name })).value;
)JS";

} // namespace

TEST_F(ShellWindow, ASecretSetJustBeforeASignalReachesTheKeyringAsTheProgramEnds) {
    // A logout (SIGHUP and SIGTERM), a service stop (SIGTERM) or Ctrl-C (SIGINT) 0.3 s after a
    // secret was typed: well inside the pause the write waits for. A second signal a moment after
    // the first (a double Ctrl-C, the SIGHUP a logout sends after its SIGTERM) asks the same.
    PrivateKeyring keyring(home.path / "keyring", true);
    ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
    const std::vector<std::pair<std::string, std::string>> env{{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}};
    const struct {
        int signal;
        int again; // 0: none
        const char* name;
        const char* value;
    } cases[] = {{SIGTERM, 0, "SIGTERM", "11111"},
                 {SIGHUP, 0, "SIGHUP", "22222"},
                 {SIGINT, 0, "SIGINT", "33333"},
                 {SIGINT, SIGINT, "SIGINT+SIGINT", "44444"},
                 {SIGTERM, SIGHUP, "SIGTERM+SIGHUP", "55555"},
                 {SIGTERM, SIGTERM, "SIGTERM+SIGTERM", "66666"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = script(std::string(kWaitMounted) + kSecretsLog + "await put('aprs_passcode', " +
                                json(c.value).dump() + ");\nreturn 'set';");
        Child first({YVO_HARNESS, "--keep-open", "--script", set.string()}, home.path, env);
        ASSERT_TRUE(eventually([&] { return first.out().find("RESULT ") != std::string::npos; }, 90s))
            << first.out();
        std::this_thread::sleep_for(300ms);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(first.pid(), c.signal), 0);
        if (c.again) {
            std::this_thread::sleep_for(12ms);
            kill(first.pid(), c.again);
        }
        const auto r = first.wait(30s);
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        Child second({YVO_HARNESS, "--script",
                      script(std::string(kSecretsLog) + "return await read('aprs_passcode');").string()},
                     home.path, env);
        const auto back = second.wait(60s);
        EXPECT_EQ(result_line(back.out), json(c.value).dump()) << back.out << back.err;
        std::cout << c.name << ": the program ended with " << r.exit_code << ", "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after the first signal; the value "
                  << (result_line(back.out) == json(c.value).dump() ? "kept" : "lost") << std::endl;
    }
}

// Closes the run's window and waits for its end, which must come with 0 within 3 s; meanwhile counts
// the keyring prompts on the screen, since one after the close would come within a moment of it.
struct ClosedRun {
    RunResult result;
    int prompts_seen = 0;
};
ClosedRun close_and_watch_prompts(Child& child, const std::string& who) {
    ClosedRun out;
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(close_window_titled("YVO仪表盘", child.pid()));
    while (std::chrono::steady_clock::now() - closed < 3s && running(child.pid())) {
        out.prompts_seen = std::max(out.prompts_seen, count_viewable_windows_of_class(kPrompterClass));
        std::this_thread::sleep_for(50ms);
    }
    out.result = child.wait(30s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
    EXPECT_FALSE(out.result.timed_out);
    EXPECT_EQ(out.result.exit_code, 0) << out.result.err;
    EXPECT_LT(took, 3s) << took.count() << " ms";
    std::cout << who << " ended " << took.count() << " ms after the close" << std::endl;
    return out;
}

TEST_F(ShellWindowWholeDisplay, WhereNoKeyringExistsItAsksOnceAndNeverAfterADismissalOrTheClose) {
    PrivateKeyring keyring(home.path / "keyring", false);
    ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
    PromptWatch watch(keyring.bus());
    ASSERT_EQ(count_viewable_windows_of_class(kPrompterClass), 0);
    // The passcode typed, its pause over: the keyring asks for a new keyring's password. Once the
    // test has dismissed that, the page goes on typing and pausing, reads both back, and types
    // once more just before the window closes.
    const std::string body = std::string(kWaitMounted) + kSecretsLog + R"JS(
await put('aprs_passcode', '24229');
for (let i = 0; i < 300 && secretsLog().length === 0; i++) await sleep(100);
const said = secretsLog();
await put('aprs_device_secret', 'K7Q2M9X4P1LB');
await sleep(2500);
await put('aprs_passcode', '08931');
await sleep(2500);
const back = { passcode: await read('aprs_passcode'), secret: await read('aprs_device_secret') };
await put('aprs_device_secret', 'M3X8K2Q7P4ZA');
return { said, back, lines: secretsLog().length };
)JS";
    Child child({YVO_HARNESS, "--keep-open", "--script", script(body).string()}, home.path,
                {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
    ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
        << child.out();
    EXPECT_EQ(watch.prompts(), 1u);
    std::this_thread::sleep_for(500ms); // a user reads it before pressing Cancel
    ASSERT_EQ(close_windows_of_class(kPrompterClass), 1);
    EXPECT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) == 0; }, 10s));

    ASSERT_TRUE(eventually([&] { return child.out().find("RESULT ") != std::string::npos; }, 90s))
        << child.out();
    // The window closes with the last secret still waiting for its pause.
    const auto [r, prompters_after_close] = close_and_watch_prompts(child, "the program");
    std::this_thread::sleep_for(1s); // the monitor may print a call a moment late
    EXPECT_EQ(prompters_after_close, 0);
    EXPECT_EQ(count_viewable_windows_of_class(kPrompterClass), 0);
    EXPECT_EQ(watch.prompts(), 1u);

    const json o = json::parse(result_line(r.out));
    // The run keeps them in its memory, as it says in the diagnostic log, once.
    EXPECT_EQ(o["said"],
              json::array({"[secrets] the keyring prompt was dismissed: the APRS secrets are kept in "
                           "memory until the program exits"}))
        << o;
    EXPECT_EQ(o["lines"], 1) << o;
    EXPECT_EQ(o["back"], json({{"passcode", "08931"}, {"secret", "K7Q2M9X4P1LB"}})) << o;
    EXPECT_EQ(count_of(r.err, "[secrets] the keyring prompt was dismissed"), 1u) << r.err;

    // The next run: a secret typed and the window closed at once, before its pause brought the
    // keyring's prompt up. The prompt does not come after the window; the secret is not kept.
    Child next(
        {YVO_HARNESS, "--keep-open", "--script",
         script(std::string(kWaitMounted) + kSecretsLog + "await put('aprs_passcode', '11111');\nreturn 1;")
             .string()},
        home.path, {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
    ASSERT_TRUE(eventually([&] { return next.out().find("RESULT ") != std::string::npos; }, 90s))
        << next.out();
    const auto [n, next_prompters_after_close] = close_and_watch_prompts(next, "the next run");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(next_prompters_after_close, 0);
    EXPECT_EQ(watch.prompts(), 1u);
    EXPECT_NE(
        n.err.find("[secrets] no keyring prompt as the program ends: the APRS secrets are kept in memory "
                   "until the program exits"),
        std::string::npos)
        << n.err;

    // A third run closes its window while the keyring's prompt is up: the prompt goes with it.
    Child third(
        {YVO_HARNESS, "--keep-open", "--script",
         script(std::string(kWaitMounted) + kSecretsLog + "await put('aprs_passcode', '22222');\nreturn 1;")
             .string()},
        home.path, {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
    ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
        << third.out();
    EXPECT_EQ(watch.prompts(), 2u);
    close_and_watch_prompts(third, "with the prompt up, the run");
    EXPECT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) == 0; }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(watch.prompts(), 2u);
    // A new keyring's prompt is withdrawn by the shell; the daemon takes that.
    EXPECT_TRUE(keyring.daemon_up());
}

TEST_F(ShellWindowWholeDisplay, WhereNoKeyringExistsTheOnePromptAnsweredMakesTheKeyringForBothSecrets) {
    PrivateKeyring keyring(home.path / "keyring", false);
    ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
    PromptWatch watch(keyring.bus());
    // The page types the passcode and waits for the user to answer the keyring's prompt (the test
    // lets it know through the loopback server), then types the device secret.
    LoopbackHttp server;
    const std::string body =
        std::string(kWaitMounted) + kSecretsLog + "const SERVER = '" + server.base() + "';\n" + R"JS(
await put('aprs_passcode', '24229');
for (let i = 0; i < 600; i++) {
  await sleep(100);
  try { if (Number(await (await fetch(SERVER + '/count')).text()) > 0) break; } catch (e) {}
}
await put('aprs_device_secret', 'K7Q2M9X4P1LB');
await sleep(2500);
return { said: secretsLog() };
)JS";
    const std::vector<std::pair<std::string, std::string>> env{{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}};
    Child child({YVO_HARNESS, "--script", script(body).string()}, home.path, env);
    ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
        << child.out();
    std::this_thread::sleep_for(500ms); // a user reads it before typing
    // A new keyring's password, typed twice as the prompt asks, and Enter.
    const std::vector<std::string> keys{"k", "3", "y", "r", "i", "n", "g", "Tab",
                                        "k", "3", "y", "r", "i", "n", "g", "Return"};
    ASSERT_TRUE(press_keys_in_window_of_class(kPrompterClass, keys));
    EXPECT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) == 0; }, 10s));
    poke(server); // the page goes on
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(result_line(r.out)), json({{"said", json::array()}})) << r.out;

    // Both are in the new keyring: the next run reads them back, and nothing asked again.
    Child next({YVO_HARNESS, "--script",
                script(std::string(kSecretsLog) +
                       "return [await read('aprs_passcode'), await read('aprs_device_secret')];")
                    .string()},
               home.path, env);
    const auto back = next.wait(60s);
    EXPECT_EQ(json::parse(result_line(back.out)), json({"24229", "K7Q2M9X4P1LB"})) << back.out << back.err;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(watch.prompts(), 1u);
    EXPECT_EQ(back.err.find("[secrets]"), std::string::npos) << back.err;
}

namespace {

// The remote-control page opened, as the user opens it, and its two secret fields.
const char* kOpenPanel = R"JS(
const app = document.querySelector('#app').__vue_app__;
await app.config.globalProperties.$router.push('/remote-control');
for (let i = 0; i < 200 && !document.querySelector('.aprs-panel input.passcode'); i++) await sleep(50);
const field = (name) => document.querySelector('.aprs-panel input.' + name);
const fields = () => ({ passcode: field('passcode').value, secret: field('device-secret').value });
)JS";

// A first run: the user types a callsign and both secrets into the panel; once the typing has
// paused, both are in the keyring.
const char* kStoreBoth = R"JS(
const type = (name, value) => {
  const el = field(name);
  el.focus();
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
type('base-callsign', 'bg5zzz');
type('passcode', '24229');
type('device-secret', 'K7Q2M9X4P1LB');
await sleep(2500);
return [await read('aprs_passcode'), await read('aprs_device_secret')];
)JS";

} // namespace

void ShellWindowWholeDisplay::store_both_in_password_keyring() {
    auto keyring = PrivateKeyring::password_keyring(home.path / "keyring-first", kept_keyrings());
    ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
    Child child({YVO_HARNESS, "--script",
                 script(std::string(kWaitMounted) + kSecretsLog + kOpenPanel + kStoreBoth).string()},
                home.path, {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
    const auto r = child.wait(90s);
    ASSERT_EQ(json::parse(result_line(r.out)), json({"24229", "K7Q2M9X4P1LB"})) << r.out << r.err;
}

namespace {

// What the remote-control page does on opening: both secrets read at once.
const char* kReadBoth = R"JS(
const both = () => Promise.all([read('aprs_passcode'), read('aprs_device_secret')]);
)JS";

} // namespace

TEST_F(ShellWindowWholeDisplay, ALockedKeyringAsksOnceAtTheFirstReadAndTheStoredValuesShowOnceUnlocked) {
    store_both_in_password_keyring();
    if (HasFatalFailure())
        return;
    const fs::path kept = kept_keyrings();

    // Started again with the keyring locked: one prompt, answered with the keyring's password.
    {
        auto keyring = PrivateKeyring::password_keyring(home.path / "keyring-unlocked", kept);
        ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
        PromptWatch watch(keyring.bus());
        const std::string body = std::string(kWaitMounted) + kSecretsLog + kOpenPanel + R"JS(
for (let i = 0; i < 600 && !field('passcode').value; i++) await sleep(100);
return { ...fields(), said: secretsLog() };
)JS";
        Child child({YVO_HARNESS, "--script", script(body).string()}, home.path,
                    {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
        ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
            << child.out();
        std::this_thread::sleep_for(500ms); // a user reads it before typing
        ASSERT_TRUE(press_keys_in_window_of_class(kPrompterClass, password_keys()));
        const auto r = child.wait(90s);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(json::parse(result_line(r.out)),
                  json({{"passcode", "24229"}, {"secret", "K7Q2M9X4P1LB"}, {"said", json::array()}}))
            << r.out << r.err;
        std::this_thread::sleep_for(1s); // the monitor may print a call a moment late
        EXPECT_EQ(watch.prompts(), 1u);
        EXPECT_TRUE(keyring.daemon_up());
    }

    // Again locked, and the prompt dismissed: the fields stay empty, and what the user types is
    // kept for the run.
    {
        auto keyring = PrivateKeyring::password_keyring(home.path / "keyring-dismissed", kept);
        ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
        PromptWatch watch(keyring.bus());
        const std::string body = std::string(kWaitMounted) + kSecretsLog + kOpenPanel + R"JS(
for (let i = 0; i < 600 && secretsLog().length === 0; i++) await sleep(100);
await sleep(500); // a value the page still had to show would be there by now
const shown = fields();
const el = field('passcode');
el.focus();
el.value = '08931';
el.dispatchEvent(new Event('input', { bubbles: true }));
await sleep(1500);
return { ...shown, typed: await read('aprs_passcode'), said: secretsLog() };
)JS";
        Child child({YVO_HARNESS, "--script", script(body).string()}, home.path,
                    {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
        ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
            << child.out();
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(press_keys_in_window_of_class(kPrompterClass, {"Escape"}));
        const auto r = child.wait(90s);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(
            json::parse(result_line(r.out)),
            json({{"passcode", ""},
                  {"secret", ""},
                  {"typed", "08931"},
                  {"said", json::array({"[secrets] the keyring prompt was dismissed: the APRS secrets are "
                                        "kept in memory until the program exits"})}}))
            << r.out << r.err;
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(watch.prompts(), 1u);
        EXPECT_TRUE(keyring.daemon_up());
    }
}

TEST_F(ShellWindowWholeDisplay,
       AnUnlockPromptGivenUpAtTheCloseOnASignalOrAtItsBoundLeavesTheKeyringDaemonUp) {
    store_both_in_password_keyring();
    if (HasFatalFailure())
        return;
    const fs::path kept = kept_keyrings();
    enum class GiveUp { close, signal, bound };
    const struct {
        GiveUp how;
        const char* name;
        const char* line; // on standard error, once the prompt is given up
    } cases[] = {
        {GiveUp::close, "the window's close",
         "[secrets] the keyring prompt was given up as the window closed"},
        {GiveUp::signal, "SIGTERM", "[secrets] the keyring prompt was given up as the program was ending"},
        {GiveUp::bound, "the prompt's bound", "[secrets] the keyring prompt was not answered in time"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyring = PrivateKeyring::password_keyring(home.path / ("keyring-" + std::to_string(++n)), kept);
        ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
        PromptWatch watch(keyring.bus());
        const std::string body = std::string(kWaitMounted) + kSecretsLog + kReadBoth + R"JS(
const [passcode, secret] = await both();
return { passcode, secret, said: secretsLog() };
)JS";
        std::vector<std::string> argv{YVO_HARNESS, "--keep-open", "--script", script(body).string()};
        if (c.how == GiveUp::bound)
            argv.insert(argv.end(), {"--keyring-prompt-bound-s", "3"});
        Child child(argv, home.path, {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
        ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
            << child.out();
        RunResult r;
        if (c.how == GiveUp::close) {
            r = close_and_watch_prompts(child, "with the unlock prompt up, the run").result;
        } else if (c.how == GiveUp::signal) {
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
            r = child.wait(30s);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - sent);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_LT(took, 3s) << took.count() << " ms";
        } else {
            // The page goes on without the keyring, and says why.
            ASSERT_TRUE(eventually([&] { return child.out().find("RESULT ") != std::string::npos; }, 60s))
                << child.out();
            EXPECT_EQ(
                json::parse(result_line(child.out())),
                json({{"passcode", nullptr},
                      {"secret", nullptr},
                      {"said",
                       json::array({std::string(c.line) +
                                    ": the APRS secrets are kept in memory until the program exits"})}}));
            EXPECT_TRUE(keyring.daemon_up()) << "at the bound, with the window still open";
            r = close_and_watch_prompts(child, "after the prompt's bound, the run").result;
        }
        EXPECT_EQ(count_of(r.err, c.line), 1u) << r.err;
        std::this_thread::sleep_for(1s); // an abort would come at once; the monitor may be late
        const bool up = keyring.daemon_up();
        const std::size_t prompts = watch.prompts();
        const int left = count_viewable_windows_of_class(kPrompterClass);
        EXPECT_TRUE(up);
        EXPECT_EQ(prompts, 1u);
        std::cout << c.name << ": keyring daemon " << (up ? "up" : "DOWN") << ", " << prompts
                  << " prompt(s) on the bus, " << left << " prompter window(s) left after the program"
                  << std::endl;
        // What is left on the screen is the keyring's own: the user's Escape takes it down, and the
        // daemon stays.
        if (left > 0) {
            ASSERT_TRUE(press_keys_in_window_of_class(kPrompterClass, {"Escape"}));
            EXPECT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) == 0; }, 10s));
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(keyring.daemon_up()) << "after the user's Escape in the prompt left";
        }
    }
}

TEST_F(ShellWindowWholeDisplay, AnotherProgramsLockedKeyringIsNeverAskedToUnlock) {
    // The login keyring is the default one, unlocked and holding nothing of ours; beside it another
    // program's keyring, locked, holds items under our attribute names.
    PrivateKeyring keyring(home.path / "keyring", true);
    ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
    const std::string other = yvo::test::add_other_programs_locked_keyring(keyring.bus());
    ASSERT_FALSE(other.empty()) << "another program's keyring could not be made";
    const std::string ours = yvo::test::default_keyring(keyring.bus());
    ASSERT_FALSE(ours.empty());
    PromptWatch watch(keyring.bus());
    const std::vector<std::pair<std::string, std::string>> env{{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}};

    // A prompt that comes anyway is answered with Escape, as a user who did not expect it would.
    int prompters_seen = 0;
    const auto run = [&](const std::string& body) {
        Child child({YVO_HARNESS, "--script",
                     script(std::string(kWaitMounted) + kSecretsLog + kReadBoth + body).string()},
                    home.path, env);
        eventually(
            [&] {
                if (count_viewable_windows_of_class(kPrompterClass) > 0) {
                    ++prompters_seen;
                    press_keys_in_window_of_class(kPrompterClass, {"Escape"});
                }
                return child.out().find("RESULT ") != std::string::npos;
            },
            90s);
        const auto r = child.wait(30s);
        EXPECT_FALSE(r.timed_out) << r.out << r.err;
        return json::parse(result_line(r.out), nullptr, false);
    };
    const json first = run(R"JS(
const before = await both();
await put('aprs_passcode', '24229');
await sleep(2500);
return { before, after: await both(), said: secretsLog() };
)JS");
    EXPECT_EQ(first,
              json({{"before", {nullptr, nullptr}}, {"after", {"24229", nullptr}}, {"said", json::array()}}));
    const json next = run("return await both();");
    EXPECT_EQ(next, json({"24229", nullptr}));
    std::this_thread::sleep_for(1s); // the monitor may print a call a moment late
    EXPECT_EQ(watch.prompts(), 0u);
    EXPECT_EQ(prompters_seen, 0);
    // The passcode is in the default keyring; the other one is as it was, locked, with its two items.
    EXPECT_EQ(yvo::test::items_named(keyring.bus(), ours, "aprs_passcode"), 1);
    EXPECT_EQ(yvo::test::keyring_locked(keyring.bus(), other), true);
    EXPECT_EQ(yvo::test::items_named(keyring.bus(), other, "aprs_passcode"), 1);
    EXPECT_EQ(yvo::test::items_named(keyring.bus(), other, "aprs_device_secret"), 1);
    std::cout << "another program's locked keyring beside an unlocked default one: " << watch.prompts()
              << " prompt(s) in two runs; the next run read " << next.dump() << std::endl;
}

TEST_F(ShellWindowWholeDisplay, AnUnlockPromptAnsweredAfterItsBoundStillCountsForTheRun) {
    store_both_in_password_keyring();
    if (HasFatalFailure())
        return;
    const fs::path kept = kept_keyrings();
    const std::string not_in_time =
        "[secrets] the keyring prompt was not answered in time: the APRS secrets are "
        "kept in memory until the program exits";
    const std::string back =
        "[secrets] the keyring prompt was answered after all: the APRS secrets are kept in "
        "the keyring again";
    const struct {
        const char* name;
        bool unlock; // the password typed into the prompt left on the screen, else Escape
        json reopened, said, next_run;
    } cases[] = {
        // Escape first: it leaves the kept keyring as it was for the case after it.
        {"Escape",
         false,
         {{"passcode", "08931"}, {"secret", ""}},
         json::array({not_in_time}),
         {"24229", "K7Q2M9X4P1LB"}},
        {"the password",
         true,
         {{"passcode", "08931"}, {"secret", "K7Q2M9X4P1LB"}},
         json::array({not_in_time, back}),
         {"08931", "M3X8K2Q7P4ZA"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keyring = PrivateKeyring::password_keyring(home.path / ("keyring-" + std::to_string(++n)), kept);
        ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
        PromptWatch watch(keyring.bus());
        const std::vector<std::pair<std::string, std::string>> env{
            {"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}};
        LoopbackHttp server;
        // The panel's read brings the unlock prompt and the program stops waiting at its bound (3 s).
        // The user types a passcode and answers the prompt only then; the panel, opened again, reads
        // the secrets again, and the user types a device secret.
        const std::string body = std::string(kWaitMounted) + kSecretsLog + kOpenPanel + "const SERVER = '" +
                                 server.base() + "';\nconst BACK = " + (c.unlock ? "true" : "false") + ";\n" +
                                 R"JS(
// The log is kept from one run to the next: this run's lines only.
const before = secretsLog().length;
const said = () => secretsLog().slice(before);
const type = (name, value) => {
  const el = field(name);
  el.focus();
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
for (let i = 0; i < 600 && said().length === 0; i++) await sleep(100);
const atBound = fields();
type('passcode', '08931');
await sleep(1500);
await fetch(SERVER + '/typed', { mode: 'no-cors' });
for (let i = 0; i < 900; i++) {
  await sleep(100);
  try { if (Number(await (await fetch(SERVER + '/count')).text()) > 0) break; } catch (e) {}
}
if (BACK) for (let i = 0; i < 100 && said().length < 2; i++) await sleep(100);
else await sleep(1500); // what the answer would bring has come by now
const router = app.config.globalProperties.$router;
await router.push('/');
for (let i = 0; i < 200 && document.querySelector('.aprs-panel'); i++) await sleep(50);
await router.push('/remote-control');
for (let i = 0; i < 200 && !document.querySelector('.aprs-panel input.passcode'); i++) await sleep(50);
if (BACK) for (let i = 0; i < 100 && !field('device-secret').value; i++) await sleep(100);
else await sleep(1500);
const reopened = fields();
type('device-secret', 'M3X8K2Q7P4ZA');
await sleep(2500);
return { atBound, reopened, said: said() };
)JS";
        Child child({YVO_HARNESS, "--keyring-prompt-bound-s", "3", "--script", script(body).string()},
                    home.path, env);
        ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
            << child.out();
        const auto typed = [&] {
            for (const auto& line : server.asked())
                if (line.rfind("GET /typed", 0) == 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(eventually(typed, 60s)) << child.out();
        // Past the bound, the prompt is still on the screen for the user.
        EXPECT_GT(count_viewable_windows_of_class(kPrompterClass), 0);
        ASSERT_TRUE(press_keys_in_window_of_class(
            kPrompterClass, c.unlock ? password_keys() : std::vector<std::string>{"Escape"}));
        EXPECT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) == 0; }, 10s));
        poke(server); // the page goes on
        const auto r = child.wait(90s);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const json o = json::parse(result_line(r.out), nullptr, false);
        EXPECT_EQ(o["atBound"], json({{"passcode", ""}, {"secret", ""}})) << r.out;
        EXPECT_EQ(o["reopened"], c.reopened) << r.out;
        EXPECT_EQ(o["said"], c.said) << r.out << r.err;
        std::this_thread::sleep_for(1s); // the monitor may print a call a moment late
        EXPECT_EQ(watch.prompts(), 1u);
        EXPECT_TRUE(keyring.daemon_up());

        // The next run finds the keyring locked again: its prompt answered, it reads what is stored.
        auto again =
            PrivateKeyring::password_keyring(home.path / ("keyring-next-" + std::to_string(n)), kept);
        ASSERT_FALSE(again.bus().empty()) << "the private keyring did not come up";
        Child next(
            {YVO_HARNESS, "--script",
             script(std::string(kWaitMounted) + kSecretsLog + kReadBoth + "return await both();").string()},
            home.path, {{"DBUS_SESSION_BUS_ADDRESS", again.bus()}});
        ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
            << next.out();
        std::this_thread::sleep_for(500ms); // a user reads it before typing
        ASSERT_TRUE(press_keys_in_window_of_class(kPrompterClass, password_keys()));
        const auto read = next.wait(90s);
        ASSERT_FALSE(read.timed_out) << read.out << read.err;
        const json stored = json::parse(result_line(read.out), nullptr, false);
        EXPECT_EQ(stored, c.next_run) << read.out << read.err;
        std::cout << "unlock prompt answered with " << c.name
                  << " after its bound: the reopened panel showed " << o["reopened"].dump()
                  << "; the next run read " << stored.dump() << std::endl;
    }
}

TEST_F(ShellWindowWholeDisplay, WithTwoWorkersAndAnUnlockPromptUpFilesAndCommandsAnswerAsWithoutOne) {
    store_both_in_password_keyring();
    if (HasFatalFailure())
        return;
    const fs::path kept = kept_keyrings();
    auto keyring = PrivateKeyring::password_keyring(home.path / "keyring-locked", kept);
    ASSERT_FALSE(keyring.bus().empty()) << "the private keyring did not come up";
    const fs::path picked = home.path / "picked.adi";
    std::ofstream(picked) << "<EOH>\n";
    LoopbackHttp server;
    // Both reads wait on the prompt; once the test has seen it up, the page asks for a packaged
    // file and runs a file command, and tells the test what came back before the prompt is answered.
    const std::string body = std::string(kWaitMounted) + kSecretsLog + kReadBoth + "const SERVER = '" +
                             server.base() + "';\n" + R"JS(
const reads = both().catch((e) => String(e));
for (let i = 0; i < 600; i++) {
  await sleep(100);
  try { if (Number(await (await fetch(SERVER + '/count')).text()) > 0) break; } catch (e) {}
}
const timed = async (p) => {
  const t0 = performance.now();
  const v = await Promise.race([p, sleep(20000).then(() => 'no answer in 20 s')]);
  return { v, ms: Math.round(performance.now() - t0) };
};
const out = {};
out.file = await timed(fetch('/index.html', { cache: 'no-store' }).then((r) => r.status + ' ' + r.headers.get('Content-Type')));
out.command = await timed(shellBridge.invoke('plugin:dialog|open', { options: {} })
  .then((p) => shellBridge.invoke('plugin:fs|read_file', { path: p }))
  .then((b) => new TextDecoder().decode(b)));
await fetch(SERVER + '/answered', { mode: 'no-cors' });
out.reads = await reads;
return out;
)JS";
    Child child({YVO_HARNESS, "--worker-threads", "2", "--open-answer", picked.string(), "--script",
                 script(body).string()},
                home.path, {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus()}});
    ASSERT_TRUE(eventually([] { return count_viewable_windows_of_class(kPrompterClass) > 0; }, 60s))
        << child.out();
    poke(server);
    const auto answered = [&] {
        for (const auto& line : server.asked())
            if (line.rfind("GET /answered", 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(answered, 60s));
    // The answers came with the prompt still up and both reads waiting on it.
    EXPECT_GT(count_viewable_windows_of_class(kPrompterClass), 0);
    ASSERT_TRUE(press_keys_in_window_of_class(kPrompterClass, {"Escape"}));
    const auto r = child.wait(90s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    ASSERT_FALSE(result_line(r.out).empty()) << r.out << r.err;
    const json o = json::parse(result_line(r.out));
    EXPECT_EQ(o["file"]["v"], "200 text/html") << o;
    EXPECT_EQ(o["command"]["v"], "<EOH>\n") << o;
    EXPECT_EQ(o["reads"], json({nullptr, nullptr})) << o;
    std::cout << "2 workers, an unlock prompt up and two reads waiting: /index.html in " << o["file"]["ms"]
              << " ms, a file command in " << o["command"]["ms"] << " ms" << std::endl;
}
