// The shell's windows on real WebKitGTK web views under Xvfb: the main window as setup makes it, the
// vault window opened by a page, outside links and downloads. A small front end of its own reports
// back through a command.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/manifest/asset_provider.h"
#include "quarn/fw/testing/admit_all.h"
#include "quarn/launch_services/fake_launch_services.h"
#include "quarn/shell/commands.h"
#include "quarn/shell/navigation.h"
#include "quarn/shell/run.h"
#include "quarn/shell/setup.h"
#include "quarn/shell/states.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::shell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pages with script files only (no inline scripts, so no hashes to list). The download is a data URL,
// as pages make the files they hand out.
class PagesFrontEnd : public manifest::FrontEndAssets {
 public:
  PagesFrontEnd() {
    // The link with the id "out" leads away from the app. The one with the id "file" carries its
    // body in the URL, and the download test reads that body back as "the report".
    files_["/mail/index.html"] =
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
        "<a id=\"out\" href=\"https://example.org/outside\">outside</a>"
        "<a id=\"file\" href=\"data:application/octet-stream;base64,dGhlIHJlcG9ydA==\" download=\"report.pdf\">download</a>"
        "<script src=\"/mail/app.js\"></script></body></html>";
    // Runs as the page loads, so this one report shows that the page was served, its script was
    // allowed to run and commands reach the application.
    files_["/mail/app.js"] = "window.__QUARN__.invoke('report', {kind: 'ready', href: location.href});";
    files_["/vault/index.html"] =
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
        "<script src=\"/vault/app.js\"></script></body></html>";
    // The "|| null" keeps a missing global visible in the report, since JSON drops a property that
    // is undefined.
    files_["/vault/app.js"] =
        "window.__QUARN__.invoke('report', {kind: 'vault', window: window.__QUARN_WINDOW__ || null, "
        "shell: window.__QUARN_SHELL__ || null});";
    files_["/404.html"] = "<!doctype html><p>missing</p>";
  }
  // Looks the path up exactly as given, with no index.html added. An unknown path gives nullopt,
  // which differs from a file that is empty.
  std::optional<Bytes> file(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  std::vector<std::string> paths() const override {
    std::vector<std::string> out;
    for (const auto& [path, body] : files_) out.push_back(path);
    return out;
  }
  std::span<const std::string_view> global_script_hashes() const override { return {}; }
  std::span<const std::string_view> page_script_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

// Tests act by running script in the main page, then pump the backend until the effect shows in
// reports_, in launcher_ or in an event.
class ShellGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the name report.pdf before any page downloads, so the download test has to end up with
    // another name and leave this text alone.
    quarn::testing::write_file(home_ / "Downloads/report.pdf", "an older report");
    auto context = manifest::build_app_context(std::make_unique<PagesFrontEnd>());
    ASSERT_TRUE(context) << context.error();

    // The main window and its policies exactly as the program's setup makes them.
    ShellEnvironment env;
    // Stands in for the test binary's own arguments. There is no --background in it, so this is a
    // foreground start.
    env.arguments = [] { return std::vector<std::string>{"/usr/bin/quarnhaven"}; };
    env.screen_lock_cell = &cell_;
    env.services.launch_services = launcher_;
    env.paths = Paths::under_home(home_.path());

    fw::Builder builder;
    register_shell_states(builder, env);
    builder.access_check(fw::allow_all_for_tests());
    auto table = app_command_table();
    // Only "report" is answered here; other commands go on to the shell's table, so open_vault
    // runs the real code. The body must be JSON, or std::get throws.
    builder.invoke_handler([this, table](const fw::Invoke& call) {
      if (call.command() != "report") return table(call);
      reports_.push_back(std::get<Json>(call.body()));
      call.responder().resolve_json("null");
      return true;
    });
    fw::gtk::GtkBackendOptions options;
    options.assets =
        std::make_shared<manifest::ContextAssets>(std::make_shared<const manifest::AppContext>(std::move(*context)));
    options.ephemeral = true;
    auto built = fw::gtk::build(builder, std::move(options));
    ASSERT_TRUE(built) << built.error();
    // Both members are set before setup can fail and leave SetUp, so TearDown still has an app to
    // shut down.
    app_.emplace(built->app);
    backend_ = built->backend;

    auto status = setup(*app_, env);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(wait_for_report("ready")) << "the main page never reported ready";
  }

  // googletest calls this even after a fatal failure in SetUp, so app_ may be empty, and either
  // window may not exist. The app is shut down before the reference to its backend is dropped.
  void TearDown() override {
    if (app_) {
      for (const char* label : {"vault", "main"}) {
        if (auto window = app_->window_by_label(label)) (void)window->destroy();
      }
      app_->shutdown();
    }
    backend_.reset();
  }

  // Gives the oldest report of this kind; later ones of the same kind are not seen. The is_object
  // test comes first because value() needs an object.
  std::optional<Json> find_report(std::string_view kind) const {
    for (const auto& report : reports_) {
      if (report.is_object() && report.value("kind", "") == kind) return report;
    }
    return std::nullopt;
  }
  // Pumps while it waits, because the page's call can only arrive while the loop runs. Reports
  // that came in earlier count too.
  bool wait_for_report(std::string_view kind) {
    return backend_->pump_until([&] { return find_report(kind).has_value(); }, 60s);
  }
  // A failed assertion marks the test as failed but returns only from this helper, so the calling
  // test runs on.
  void run_in_main_page(const std::string& script) { ASSERT_TRUE(app_->window_by_label("main")->eval(script)); }

  // Must stay ahead of home_env_, which reads its path. Members are destroyed in reverse order, so
  // home_env_ goes while the folder object still exists.
  quarn::testing::TempDir home_{"quarn-gui-home"};
  quarn::testing::ScopedEnv home_env_{"HOME", home_.path().native()};
  std::shared_ptr<launch_services::FakeLaunchServices> launcher_ =
      std::make_shared<launch_services::FakeLaunchServices>();
  // The shell gets a pointer to this cell, so it is declared before app_ and outlives it.
  ScreenLockCell cell_;
  std::optional<fw::App> app_;
  std::shared_ptr<fw::gtk::GtkBackend> backend_;
  std::vector<Json> reports_;
};

TEST_F(ShellGuiTest, TheVaultWindowOpensWithItsStartUpScripts) {
  run_in_main_page("window.__QUARN__.invoke('open_vault')");
  ASSERT_TRUE(wait_for_report("vault")) << "the vault page never reported";
  auto report = *find_report("vault");
  // The page's own script sets neither global, so these values show that the start-up scripts ran
  // before app.js.
  EXPECT_EQ(report["window"], "vault");
  EXPECT_EQ(report["shell"], "macos");
  ASSERT_TRUE(app_->window_by_label("vault").has_value());
  EXPECT_EQ(app_->window_by_label("vault")->title().value_or(""), "Quarn Vault");
}

TEST_F(ShellGuiTest, AnOutsideLinkGoesToTheUsersBrowserAndTheWindowStays) {
  const std::string before = app_->window_by_label("main")->url().value_or("");
  run_in_main_page("document.getElementById('out').click()");
  ASSERT_TRUE(backend_->pump_until([&] { return !launcher_->opened().empty(); }, 30s));
  EXPECT_EQ(launcher_->opened(), std::vector<std::string>{"https://example.org/outside"});
  // Give a navigation that wrongly went ahead the time to commit.
  (void)backend_->pump_until([] { return false; }, 500ms);
  // Compared with the URL read before the click, so the test need not know how the main page is
  // addressed.
  EXPECT_EQ(app_->window_by_label("main")->url().value_or(""), before);
  run_in_main_page("window.open('https://example.org/popup')");
  ASSERT_TRUE(backend_->pump_until([&] { return launcher_->opened().size() == 2; }, 30s));
  (void)backend_->pump_until([] { return false; }, 500ms);
  // The click gave one address and window.open the second. Comparing the whole list again after
  // the pause also catches an address handed over twice.
  EXPECT_EQ(launcher_->opened(), (std::vector<std::string>{"https://example.org/outside", "https://example.org/popup"}));
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(ShellGuiTest, ADownloadLandsInDownloadsUnderAFreeName) {
  std::vector<std::string> heard;
  // Listening starts before the click, or a quick download could finish unheard.
  app_->listen(kDownloadEvent, [&](const fw::Event& e) { heard.push_back(e.payload); });
  run_in_main_page("document.getElementById('file').click()");
  ASSERT_TRUE(backend_->pump_until([&] { return !heard.empty(); }, 60s)) << "no download finished";
  // SetUp's file holds the name report.pdf, so the download becomes "report (1).pdf". The event
  // carries this final name, not the one the page asked for.
  EXPECT_EQ(heard, std::vector<std::string>{R"([true,"report (1).pdf"])"});
  EXPECT_EQ(quarn::testing::read_file(home_ / "Downloads/report (1).pdf"), "the report");
  EXPECT_EQ(quarn::testing::read_file(home_ / "Downloads/report.pdf"), "an older report");
}

}  // namespace
}  // namespace quarn::shell::testing
