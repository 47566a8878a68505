/*
 * Drives the shell's start, its running state and its exit without a display. Most tests start
 * run_application on a RunningShell's own thread, wait until the window or the whole set-up is
 * there, and then compare window state and the headless backend's operation log. Work that belongs
 * to the app's main thread goes through on_main or call, which wait for it to finish. A shell that
 * a test does not stop is stopped and joined by its destructor. The death tests instead call
 * run_application directly in a child process.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "quarn/base/z85.h"
#include "quarn/manifest/app_context.h"
#include "quarn/shell/states.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

namespace fs = std::filesystem;

// Gives an empty folder under the build tree. Whatever an earlier run left there is deleted first,
// so two tests must not share a name.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUARN_BINARY_DIR) / "shell-tests" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(Run, OpensTheMainWindowOnTheFrontEndPage) {
  RunningShell shell;
  shell.start();
  // The tray and the manifest writer come after the window, so waiting for the window alone could
  // read the log before "create_tray:main" is in it.
  ASSERT_TRUE(shell.wait_set_up());
  auto window = shell.headless().window("main");
  ASSERT_TRUE(window.has_value());
  const fw::WindowConfig& config = window->config;
  EXPECT_EQ(config.url, "mail/");
  EXPECT_EQ(config.title, "quarnhaven");
  EXPECT_EQ(config.inner_size, (fw::LogicalSize{1280, 820}));
  EXPECT_EQ(config.min_inner_size, (fw::LogicalSize{880, 560}));
  EXPECT_EQ(config.traffic_light_position, (fw::LogicalPosition{12, 20}));
  EXPECT_TRUE(config.visible);
  // The framework plug-ins' page scripts come first; the shell's own is last.
  ASSERT_FALSE(config.init_scripts.empty());
  EXPECT_EQ(config.init_scripts.back(), "window.__QUARN_SHELL__ = \"macos\";");
  // A start in the foreground leaves the dock alone; the menu bar panel comes with its default menu.
  EXPECT_EQ(shell.headless().operations(), (std::vector<std::string>{"create_window:main", "create_tray:main"}));
  auto tray = shell.headless().tray("main");
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->menu.items, (std::vector<fw::MenuItem>{fw::MenuItem::item("open", "Open quarnhaven"),
                                                         fw::MenuItem::item("quit", "Quit quarnhaven")}));
  EXPECT_EQ(shell.lock_center().observer_count(), 1u);
  EXPECT_EQ(shell.manifest_writes(), 1);
  // Asks the app to exit with 0 and joins its thread, so this is the code that run_application
  // itself returned.
  EXPECT_EQ(shell.stop(), 0);
}

TEST(Run, BackgroundStartTurnsTheDockOffBeforeTheWindowExists) {
  // Any argument counts, the program path included.
  for (auto arguments : {std::vector<std::string>{"/usr/bin/quarnhaven", "--background"},
                         std::vector<std::string>{"--background"}}) {
    RunningShell shell(arguments);
    shell.start();
    ASSERT_TRUE(shell.wait_set_up());
    // The order is the point: the policy has to be the first entry, ahead of the window.
    EXPECT_EQ(shell.headless().operations(),
              (std::vector<std::string>{"set_activation_policy:accessory", "create_window:main", "create_tray:main"}));
    EXPECT_FALSE(shell.headless().window("main")->visible);
    EXPECT_EQ(shell.stop(), 0);
  }
}

// An empty product name falls back to "quarnhaven"; "Quarn Mail" is used as it stands.
TEST(Run, WindowTitleIsTheProductNameOrTheDefault) {
  for (const std::string name : {"", "Quarn Mail"}) {
    RunningShell shell;
    auto env = shell.environment();
    env.build_context = [name](std::unique_ptr<manifest::FrontEndAssets> assets) {
      auto context = manifest::build_app_context(std::move(assets));
      // Only this field differs from the real context. A failed result is returned untouched, so
      // the shell still sees its error.
      if (context) context->config.product_name = name;
      return context;
    };
    shell.start(std::move(env));
    ASSERT_TRUE(shell.wait_started());
    EXPECT_EQ(shell.headless().window("main")->config.title, name.empty() ? "quarnhaven" : name);
  }
}

TEST(Run, ReopenBringsTheHiddenMainWindowBack) {
  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_set_up());
  auto app = shell.app();
  shell.on_main([&] {
    (void)app.window_by_label("main")->hide();
    (void)app.window_by_label("main")->minimize();
  });
  // Taken after the hide and the minimize have finished, so the slice below holds only what the
  // reopen asked for.
  const size_t before = shell.headless().operations().size();
  shell.on_main([&] { shell.headless().host()->reopen(true); });
  auto window = shell.headless().window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  auto log = shell.headless().operations();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (std::vector<std::string>{"set_activation_policy:regular", "show:main", "unminimize:main",
                                      "set_focus:main"}));
}

// The two refused steps come first in the sequence, so the unminimize and the focus show that an
// error does not cut it short.
TEST(Run, ShowMainWindowGoesOnWhenAStepFails) {
  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_set_up());
  // The log holds attempts, not successes: both refused operations still appear in it below.
  shell.headless().fail("set_activation_policy", "refused");
  shell.headless().fail("show", "cannot show", "main");
  // After a foreground start the log holds two entries, the window and the tray, so the slice
  // begins at index 2.
  const size_t before = shell.headless().operations().size();
  shell.on_main([&] { show_main_window(shell.app()); });
  auto log = shell.headless().operations();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (std::vector<std::string>{"set_activation_policy:regular", "show:main", "unminimize:main",
                                      "set_focus:main"}));
}

TEST(Run, ShowMainWindowFromAnotherThreadIsCarriedOutOnTheLoop) {
  RunningShell shell({"quarnhaven", "--background"});
  shell.start();
  ASSERT_TRUE(shell.wait_started());
  ASSERT_FALSE(shell.headless().window("main")->visible);
  show_main_window(shell.app());  // the test thread is not the app's main thread
  // The call may return before the loop has done the work, so the test polls. Focus is polled
  // separately because it is a later step than showing.
  EXPECT_TRUE(wait_until([&] { return shell.headless().window("main")->visible; }));
  EXPECT_TRUE(wait_until([&] { return shell.headless().window("main")->focused; }));
  // The policy change comes ahead of show and focus in the sequence, so once the window has focus
  // this list is complete: accessory from the start, then regular.
  auto policies = shell.headless().activation_policies();
  EXPECT_EQ(policies, (std::vector<fw::ActivationPolicy>{fw::ActivationPolicy::kAccessory,
                                                         fw::ActivationPolicy::kRegular}));
}

TEST(Run, ShowMainWindowWithoutAMainWindowOnlyBringsTheDockBack) {
  // Destroying "main" under `run` ends the application, so this runs on a bare app whose main
  // thread is the test's.
  fw::Builder builder;
  auto backend = std::make_shared<fw::headless::HeadlessBackend>();
  auto app = builder.build(backend);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(app->window_builder("vault", "vault/").build());
  const size_t before = backend->operations().size();
  // No loop is started in this test, so the entry below comes from the call itself. The vault
  // window is there to show that it is not raised in place of the main one.
  show_main_window(*app);
  auto log = backend->operations();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            std::vector<std::string>{"set_activation_policy:regular"});
  // There is no run_application here to end the app, so the test does it by hand.
  app->shutdown();
}

TEST(Run, ExitLeavesNoHalfWrittenExportBehind) {
  const fs::path dir = scratch("exit-export");
  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_started());
  const fs::path file = dir / "quarnhaven-export.zip";
  // Creates the empty file on disk. The descriptor then passes to the UniqueFd inside the entry,
  // so the test must not close it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto& exports = shell.app().state<Exports>();
    OpenExport entry(UniqueFd(fd), file);
    // These four bytes sit in the buffer and are not written to the file here, which makes the
    // export an unfinished one.
    entry.buffer().assign({'P', 'K', 3, 4});
    // The app runs on another thread, so the table is changed under its mutex. The enclosing block
    // releases the lock before stop() is called.
    std::lock_guard lock(exports.mu);
    exports.table.emplace(1, std::move(entry));
  }
  // Without this check, a file that had never been there would pass the test below.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(shell.stop(), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST(Run, PagesReachTheOfflinePluginAndTheApplicationsCommands) {
  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_started());
  // This also creates the window from which the last call of the test is made.
  EXPECT_EQ(shell.call("main", "open_vault"), fw::InvokeResponse::json("true"));
  EXPECT_TRUE(shell.headless().window("vault").has_value());
  // The plugin answers its own command (here refusing the arguments)...
  auto answer = shell.call("main", "plugin:quarn-offline|store_get");
  ASSERT_EQ(answer.kind, fw::InvokeResponse::Kind::kError);
  // rfind with position 0 matches only at the start of the text, so the rest of the message is
  // left open. Reaching the argument check shows that the main window was admitted; the same call
  // from the vault window is refused earlier.
  EXPECT_EQ(answer.text.rfind("invalid args `account` for command `plugin:quarn-offline|store_get`", 0), 0u) << answer.text;
  // ...and the window grants are in force.
  EXPECT_EQ(shell.call("vault", "plugin:quarn-offline|store_get"),
            fw::InvokeResponse::error("Command plugin:quarn-offline|store_get not allowed by ACL"));
}

// Both runs take place in one process, one after the other, so different keys show that the key is
// drawn for each run and not once per process.
TEST(Run, EachRunDrawsItsOwnZ85InvokeKey) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    RunningShell shell;
    shell.start();
    ASSERT_TRUE(shell.wait_started());
    keys.push_back(shell.app().invoke_key());
  }
  const std::string_view alphabet = kZ85Alphabet;
  for (const auto& key : keys) {
    // Z85 writes 4 bytes as 5 characters, so 20 characters stand for 16 bytes of key.
    EXPECT_EQ(key.size(), 20u);
    EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST(Run, TheContextIsBuiltOnAThreadOfItsOwnWithAnEightMebibyteStack) {
  struct Seen {
    std::thread::id id;
    size_t stack = 0;
    std::string name;
  };
  // Shared with the lambda that runs on the context's thread. The fields have no lock: they are
  // written while the context is built and read only after wait_started, which needs an app made
  // from that context.
  auto seen = std::make_shared<Seen>();
  RunningShell shell;
  auto env = shell.environment();
  env.build_context = [seen](std::unique_ptr<manifest::FrontEndAssets> assets) {
    seen->id = std::this_thread::get_id();
    pthread_attr_t attr;
    // If this call fails, stack stays 0 and the lower bound below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen->stack);
      pthread_attr_destroy(&attr);
    }
    // Linux limits a thread name to 16 bytes with its terminating zero, so this buffer holds any
    // name whole.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen->name = name;
    return manifest::build_app_context(std::move(assets));
  };
  shell.start(std::move(env));
  ASSERT_TRUE(shell.wait_started());
  std::thread::id main_id;
  shell.on_main([&] { main_id = std::this_thread::get_id(); });
  EXPECT_NE(seen->id, main_id);
  // The context may be built neither on the app's main thread nor on the test's.
  EXPECT_NE(seen->id, std::this_thread::get_id());
  EXPECT_GE(seen->stack, kContextThreadStack);
  // The system may give somewhat more than was asked for, so anything less than 1 MiB above the
  // request passes.
  EXPECT_LT(seen->stack, kContextThreadStack + 1024 * 1024);
  EXPECT_EQ(seen->name, kContextThreadName);
  // The embedded front end reached the context.
  ASSERT_TRUE(shell.context() && shell.context()->assets);
  EXPECT_TRUE(shell.context()->assets->file("/mail/index.html").has_value());
}

// The start cannot go on: a fixed text on standard error and status 101.
TEST(RunDeathTest, FailuresThatMakeTheStartImpossible) {
  // This style starts the test binary afresh for the child instead of going on from a bare fork,
  // which matters in a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Changes one part of the harness's environment, so the rest of the start goes on as usual up
    // to the step that fails.
    std::function<void(ShellEnvironment&)> break_it;
    const char* stderr_pattern;
  };
  const Case cases[] = {
      {"context fails",
       [](ShellEnvironment& env) {
         env.build_context = [](std::unique_ptr<manifest::FrontEndAssets>) -> Result<manifest::AppContext> {
           return fail("broken tables");
         };
       },
       "the generated context failed during creation: broken tables"},
      {"context throws",
       [](ShellEnvironment& env) {
         // The return type is spelled out because a lambda that only throws would be deduced as
         // void and would not fit build_context. The exception must end in the same message as a
         // returned error.
         env.build_context = [](std::unique_ptr<manifest::FrontEndAssets>) -> Result<manifest::AppContext> {
           throw std::runtime_error("thrown inside");
         };
       },
       "the generated context failed during creation: thrown inside"},
      {"no front end",
       [](ShellEnvironment& env) { env.front_end = [] { return std::unique_ptr<manifest::FrontEndAssets>(); }; },
       "the generated context failed during creation: no front-end assets"},
      {"app cannot be built",
       [](ShellEnvironment& env) {
         env.build_app = [](fw::Builder&, std::shared_ptr<const manifest::AppContext>) -> Result<BuiltApp> {
           return fail("cannot open display");
         };
       },
       "error while starting the app: cannot open display"},
      {"main window cannot be created",
       [](ShellEnvironment& env) {
         // Copied before the member is overwritten; reading env.build_app inside the new function
         // would make it call itself.
         auto build = env.build_app;
         env.build_app = [build](fw::Builder& builder, std::shared_ptr<const manifest::AppContext> context) {
           auto built = build(builder, std::move(context));
           // The failure is set after the app is built but before setup asks for the window, so
           // the start gets as far as setup. The cast holds because the harness's build_app makes
           // a HeadlessBackend.
           if (built) static_cast<fw::headless::HeadlessBackend&>(*built->backend).fail("create_window", "no room");
           return built;
         };
       },
       "Failed to setup app: no room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell here only supplies the environment; its thread is never started. The child must
    // exit with 101 and its standard error must contain a match for the pattern, so a start that
    // returned normally would end with 0 and fail the case.
    EXPECT_EXIT(
        {
          RunningShell shell;
          auto env = shell.environment();
          c.break_it(env);
          run_application(std::move(env));
          std::_Exit(0);  // not reached when the start fails
        },
        ::testing::ExitedWithCode(101), c.stderr_pattern);
  }
}

}  // namespace
}  // namespace quarn::shell::testing
