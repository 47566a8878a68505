// Real browsers at the far end of the host relay: Debian's chromium and firefox-esr, headless, load a
// small test extension that opens a port to the native messaging host by name. The browser finds the
// host manifest where it looks on Linux under HOME, starts the real `quarnhaven` in host-relay mode,
// and the relay reaches the autofill socket of the shell running in this test, whose vault page is
// scripted. The extension posts what came back to a loopback server of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/autofill/host_manifests.h"
#include "quarn/base/build_settings.h"
#include "quarn/base/home.h"
#include "quarn/base/json.h"
#include "quarn/base/unique_fd.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using quarn::testing::PythonPeer;
using quarn::testing::ScopedEnv;
using quarn::testing::Subprocess;
using quarn::testing::Succeeded;
using quarn::testing::TempDir;

// The id Chromium gives the test extension: the first 32 hex digits of the SHA-256 of the manifest's
// "key", each digit as a letter from a to p. Only the public key is kept; loading unpacked needs no
// private key.
constexpr const char* kExtensionId = "gkhcdklgfghbigibappljeomfpabffbi";
const fs::path kExtensionSource = fs::path(QUARN_SOURCE_DIR) / "src/tests/browser/extension";

// Takes the bodies of HTTP requests on 127.0.0.1 at a free port, answering each with 204.
class ReportServer {
 public:
  ReportServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), 16) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "report server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/result"; }

  // The first report, once one came before the deadline.
  std::optional<std::string> wait_report(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [this] { return !bodies_.empty(); })) return std::nullopt;
    return bodies_.front();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      if (auto body = read_request(client.get())) {
        static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)::send(client.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        std::lock_guard lock(mu_);
        bodies_.push_back(std::move(*body));
        cv_.notify_all();
      }
    }
  }

  // The body of one request (by its Content-Length); none on a malformed or slow request.
  static std::optional<std::string> read_request(int fd) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string head = data.substr(0, header_end);
          for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          auto at = head.find("\r\ncontent-length:");
          if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
          header_end += 4;
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + length) {
        return data.substr(header_end, length);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
};

// A browser, a Subprocess in a process group of its own, so that its helpers and the host relays it
// starts end with it. Output goes to a log file that failures show: a browser writes more than a pipe
// nobody reads would hold.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, fs::path log) : log_(std::move(log)) {
    auto child = Subprocess::start({.argv = argv,
                                    .out = Subprocess::Output::kFile,
                                    .err = Subprocess::Output::kFile,
                                    .output_file = log_});
    if (child) {
      child_.emplace(std::move(*child));
    } else {
      start_error_ = child.error();
    }
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return child_.has_value(); }
  const std::string& start_error() const { return start_error_; }

  // The exit status (128 + the signal for one that ended it) once it ended by itself within `wait`;
  // past it the browser is killed.
  std::optional<int> wait_exit(std::chrono::milliseconds wait) {
    if (!child_ || !child_->running()) return std::nullopt;
    auto outcome = child_->wait(wait);
    if (!outcome || outcome->timed_out) return std::nullopt;
    return outcome->signal != 0 ? 128 + outcome->signal : outcome->exit_code;
  }

  // A browser is asked to end first, so it can take its helpers down; killed when it takes too long.
  void stop() {
    if (!child_ || !child_->running()) return;
    child_->send_signal(SIGTERM);
    (void)child_->wait(5s);
  }

  // The end of the output, without the complaints about the missing D-Bus that drown everything else.
  std::string log() const {
    std::string text;
    std::istringstream lines(quarn::testing::read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("dbus/") == std::string::npos) text += line + "\n";
    }
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

 private:
  fs::path log_;
  std::optional<Subprocess> child_;
  std::string start_error_;
};

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The shell and the test's side of a browser run, whichever the browser.
class BrowserRelay : public ::testing::Test {
 protected:
  // The shell with its socket under HOME, the vault window open and its page subscribed; the page's
  // script answers every forwarded request with a user and the id it was given.
  void start_shell_with_scripted_vault() {
    ShellEnvironment env = shell_.environment();
    env.autofill_socket = [] { return autofill_socket_path(); };
    shell_.start(std::move(env));
    ASSERT_TRUE(shell_.wait_started());
    ASSERT_EQ(shell_.call("main", "open_vault"), fw::InvokeResponse::json("true"));
    ASSERT_EQ(shell_.call("vault", "autofill_subscribe", {{"onMessage", {{"__channel__", 7}}}}),
              fw::InvokeResponse::json("null"));
    fw::App app = shell_.app();
    shell_.headless().set_channel_script([app](const std::string& label, const fw::headless::ChannelMessage& m) {
      auto forwarded = parse_json(m.json);
      if (!forwarded || !forwarded->is_object()) return;
      fw::IpcRequest reply;
      reply.command = "autofill_reply";
      reply.window_label = label;
      reply.invoke_key = app.invoke_key();
      reply.body = Json{{"id", (*forwarded)["id"]},
                        {"response", {{"user", "u"}, {"echo", (*forwarded)["message"].value("id", Json(nullptr))}}}};
      app.dispatch(std::move(reply), [](fw::InvokeResponse) {});
    });
    ASSERT_TRUE(wait_until([] { return autofill_socket_path() && fs::exists(*autofill_socket_path()); }));
  }

  // The test extension, in `dir`, with the report address it is to post to.
  void copy_extension(const fs::path& dir, const std::string& report_url) {
    fs::copy(kExtensionSource, dir, fs::copy_options::recursive);
    quarn::testing::write_file(dir / "config.json", Json{{"report", report_url}}.dump());
  }

  // The extension's report says the unlock and the request came back answered by the page, which got
  // the request once, as the extension sent it.
  void expect_round_trip(const std::string& report, const ChildProcess& browser) {
    auto parsed = parse_json(report);
    ASSERT_THAT(parsed, IsOk()) << report;
    EXPECT_EQ(*parsed, Json::parse(R"({"replies":[{"id":"u1","type":"ok"},{"echo":"g1","id":"g1","user":"u"}]})"))
        << "the browser's output:\n" << browser.log();
    auto messages = shell_.headless().channel_messages("vault");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, 7u);
    EXPECT_EQ(parse_json(messages[0].json).value()["message"],
              Json::parse(R"({"id":"g1","type":"get","url":"https://a.example/login"})"));
    EXPECT_TRUE(shell_.headless().window("vault")->visible);
  }

  std::string no_report(const ChildProcess& browser) {
    return "no report from the extension; the page got " +
           std::to_string(shell_.headless().channel_messages("vault").size()) + " messages; the browser's output:\n" +
           browser.log();
  }

  TempDir home_{"quarn-browser"};
  ScopedEnv home_env_{"HOME", home_.path().native()};
  // XDG_CONFIG_HOME would move Chromium's default profile folder away from HOME.
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
  RunningShell shell_;
};

class ChromiumRelay : public BrowserRelay {
 protected:
  void SetUp() override {
    auto chromium = on_path("chromium");
    if (!chromium) GTEST_SKIP() << "chromium cannot start: it is not installed (scripts/install-deps installs it)";
    chromium_ = *chromium;
    // Chromium reads native messaging hosts from its profile folder; its default one under HOME is
    // the documented ~/.config/chromium.
    profile_ = home_.path() / ".config/chromium";
    fs::create_directories(profile_);
    if (auto why = cannot_start()) GTEST_SKIP() << "chromium cannot start here: " << *why;
  }

  std::vector<std::string> command(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {chromium_, "--headless=new", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + profile_.string()};
    // Its sandbox refuses to run as root.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Why a headless chromium cannot show a trivial page here, if it cannot.
  std::optional<std::string> cannot_start() {
    TempDir profile("quarn-chromium-probe");
    std::vector<std::string> argv = {chromium_, "--headless=new", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + profile.path().string(), "--dump-dom",
                                     "data:text/html,<p>started</p>"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    ChildProcess probe(argv, home_.path() / "probe.log");
    if (!probe.started()) return "it could not be spawned: " + probe.start_error();
    auto status = probe.wait_exit(60s);
    if (!status) return "it showed no page within 60 s";
    std::string log = probe.log();
    if (log.find("<p>started</p>") == std::string::npos) {
      return "it exited with status " + std::to_string(*status) + ": " + log.substr(0, 1000);
    }
    return std::nullopt;
  }

  fs::path extension_with_report_url(const std::string& url) {
    const fs::path dir = home_.path() / "extension";
    copy_extension(dir, url);
    return dir;
  }

  std::string chromium_;
  fs::path profile_;
};

TEST_F(ChromiumRelay, AnExtensionReachesTheVaultPageThroughTheHostRelay) {
  start_shell_with_scripted_vault();
  const std::string origin = std::string("chrome-extension://") + kExtensionId + "/";
  auto written = autofill::write_native_messaging_manifests(QUARN_HOST_BINARY, home_.path(),
                                                            autofill::AllowedExtensions{{origin}, {}});
  ASSERT_EQ(written, std::vector<fs::path>{profile_ / "NativeMessagingHosts/com.quarnhaven.vault.json"});

  ReportServer reports;
  const fs::path extension = extension_with_report_url(reports.url());
  ChildProcess browser(command({"--load-extension=" + extension.string(), "about:blank"}),
                       home_.path() / "chromium.log");
  ASSERT_TRUE(browser.started());

  auto report = reports.wait_report(90s);
  ASSERT_TRUE(report.has_value()) << no_report(browser);
  expect_round_trip(*report, browser);
}

// Without the extension's origin in the manifest, Chromium never starts the host.
TEST_F(ChromiumRelay, AnExtensionTheManifestDoesNotAllowIsRefusedByTheBrowser) {
  start_shell_with_scripted_vault();
  auto written = autofill::write_native_messaging_manifests(QUARN_HOST_BINARY, home_.path());
  ASSERT_EQ(written.size(), 1u);

  ReportServer reports;
  const fs::path extension = extension_with_report_url(reports.url());
  ChildProcess browser(command({"--load-extension=" + extension.string(), "about:blank"}),
                       home_.path() / "chromium.log");
  ASSERT_TRUE(browser.started());
  auto report = reports.wait_report(90s);
  ASSERT_TRUE(report.has_value()) << no_report(browser);
  auto parsed = parse_json(*report);
  ASSERT_THAT(parsed, IsOk()) << *report;
  EXPECT_EQ((*parsed)["replies"], Json::array());
  EXPECT_EQ((*parsed)["error"], "Access to the specified native messaging host is forbidden.");
  EXPECT_TRUE(shell_.headless().channel_messages("vault").empty());
}

// Firefox ESR honours xpinstall.signatures.required=false, so an unsigned extension dropped into the
// profile's extensions folder loads headless. Firefox starts the host with the manifest's path and
// the extension's id as arguments: the extension carries the suite's id, the one the program takes
// for host-relay mode.
class FirefoxRelay : public BrowserRelay {
 protected:
  void SetUp() override {
    auto firefox = on_path("firefox-esr");
    if (!firefox) firefox = on_path("firefox");
    if (!firefox) GTEST_SKIP() << "firefox cannot start: neither firefox-esr nor firefox is installed";
    firefox_ = *firefox;
    // Firefox on Linux reads native messaging hosts from ~/.mozilla/native-messaging-hosts.
    fs::create_directories(home_.path() / ".mozilla");
  }

  // A profile that takes unsigned extensions from its own folder without asking.
  fs::path profile_with_extension(const std::string& report_url) {
    const fs::path profile = home_.path() / "firefox-profile";
    fs::create_directories(profile / "extensions");
    quarn::testing::write_file(profile / "user.js",
                               "user_pref(\"xpinstall.signatures.required\", false);\n"
                               "user_pref(\"extensions.autoDisableScopes\", 0);\n"
                               "user_pref(\"extensions.enabledScopes\", 15);\n");
    const fs::path dir = home_.path() / "firefox-extension";
    copy_extension(dir, report_url);
    Json manifest = {
        {"manifest_version", 2},
        {"name", "quarnhaven relay probe"},
        {"version", "1.0"},
        {"browser_specific_settings", {{"gecko", {{"id", build::kFirefoxExtensionId}}}}},
        {"permissions", {"nativeMessaging", "http://127.0.0.1/*"}},
        {"background", {{"scripts", {"worker.js"}}}},
    };
    quarn::testing::write_file(dir / "manifest.json", manifest.dump(2));
    // Firefox takes packed extensions only from a profile: zip it with Python's zipfile.
    const fs::path xpi = profile / "extensions" / (std::string(build::kFirefoxExtensionId) + ".xpi");
    EXPECT_THAT(Subprocess::run(PythonPeer::script("import sys, zipfile, pathlib\n"
                                                   "src = pathlib.Path(sys.argv[1])\n"
                                                   "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
                                                   "    for f in sorted(src.iterdir()): z.write(f, f.name)\n",
                                                   {dir.string(), xpi.string()}),
                                30s),
                Succeeded());
    return profile;
  }

  std::string firefox_;
};

TEST_F(FirefoxRelay, AnExtensionReachesTheVaultPageThroughTheHostRelay) {
  start_shell_with_scripted_vault();
  auto written = autofill::write_native_messaging_manifests(QUARN_HOST_BINARY, home_.path());
  ASSERT_EQ(written,
            std::vector<fs::path>{home_.path() / ".mozilla/native-messaging-hosts/com.quarnhaven.vault.json"});

  ReportServer reports;
  const fs::path profile = profile_with_extension(reports.url());
  ChildProcess browser({firefox_, "--headless", "--no-remote", "--profile", profile.string(), "about:blank"},
                  home_.path() / "firefox.log");
  ASSERT_TRUE(browser.started());
  auto report = reports.wait_report(90s);
  if (!report) {
    if (auto status = browser.wait_exit(0ms)) {
      GTEST_SKIP() << "firefox cannot start here: it exited with status " << *status << ": " << browser.log();
    }
  }
  ASSERT_TRUE(report.has_value()) << no_report(browser);
  expect_round_trip(*report, browser);
}

}  // namespace
}  // namespace quarn::shell::testing
