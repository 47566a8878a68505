/*
 * Sends named commands with JSON or raw arguments through a test shell application and compares
 * each answer, value or error text, with the exact one expected. The path is mostly the same:
 * build a shell, prepare its fake window backend or launcher, call a command by name, then check
 * both the answer and the state left behind. Errors are compared in full, so the helpers that
 * compose the refusal texts must follow the wording of the argument readers. The dropped-file
 * tests share a fixture that drops real files on the main window and reads them back by index.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn/shell/commands.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "shell_app.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The key comes before the command in the finished text although the parameters run the other way
// round; both are strings, so swapped arguments would compile.
std::string invalid(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
// A missing key is an invalid argument with its own reason, so command and key each appear twice:
// missing("tray_do", "action") gives "invalid args `action` for command `tray_do`: command tray_do
// missing required key action".
std::string missing(const std::string& command, const std::string& key) {
  return invalid(command, key, "command " + command + " missing required key " + key);
}

TEST(AppCommandTable, BodiesThatMayWaitRunOnTheBlockingPool) {
  std::set<std::string> blocking;
  std::set<std::string> names;
  for (const auto& command : app_commands().rows()) {
    // A second row of a name would never be reached.
    EXPECT_TRUE(names.insert(std::string(command.name)).second) << command.name;
    // No row may be of kind kTask; a command is either listed below as blocking or is of some
    // other kind.
    EXPECT_NE(command.runs, fw::Runs::kTask) << command.name;
    if (command.runs == fw::Runs::kBlocking) blocking.insert(std::string(command.name));
  }
  // Comparing whole sets catches a change either way: a command that newly became blocking fails
  // here just as one that stopped being so.
  EXPECT_EQ(blocking, (std::set<std::string>{"tray_shown", "export_open", "linux_notify", "export_write",
                                             "export_close", "save_vault_backup", "is_default_mail_app",
                                             "make_default_mail_app"}));
  // tray_hide and tray_summary have permissions but no entry.
  EXPECT_EQ(app_commands().find("tray_hide"), nullptr);
  EXPECT_EQ(app_commands().find("tray_summary"), nullptr);
}

TEST(AppCommandTable, NamesMatchExactly) {
  ShellApp shell;
  // The near misses vary letter case, add a trailing space, drop the last letter and put a prefix
  // in front; tray_hide is a name without a row. Each error repeats the name exactly as sent.
  for (const char* name : {"Open_vault", "OPEN_VAULT", "open_vault ", "open_vaul", "tray_hide", "plugin:x|open_vault"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shell.call(name), error(std::string("command ") + name + " not found"));
  }
  // A known name sent to the same shell is answered, so the refusals above are due to the names
  // alone.
  EXPECT_EQ(shell.call("linux_installed_by"), json("null"));
}

// Arguments are read in the table's order; the first bad one is the answer and no body runs.
TEST(AppCommandTable, ArgumentErrorsInOrder) {
  struct Case {
    std::string command;
    Json args;
    std::string expected;
  };
  // The braces and quotes belong to the expected message, hence the raw string.
  const std::string channel_expected = R"(a page channel {"__channel__": id})";
  // Several rows carry more than one fault to pin the order. For open_present, a bad mode without
  // deck reports deck; with deck given, bad mode and bad channel together report mode; only with
  // both right is channel reported. Null counts as a wrong type for a required string, not as a
  // missing key. 4294967296 is 2^32, one more than a u32 holds, so it is an invalid value and not
  // an invalid type.
  const Case cases[] = {
      {"tray_do", Json::object(), missing("tray_do", "action")},
      {"export_open", {{"name", 5}}, invalid("export_open", "name", "invalid type: integer `5`, expected a string")},
      {"lock_windows", {{"account", 5}}, invalid("lock_windows", "account", "invalid type: integer `5`, expected a string")},
      {"delete_vault", {{"account", nullptr}}, invalid("delete_vault", "account", "invalid type: null, expected a string")},
      {"open_present", {{"mode", 1}}, missing("open_present", "deck")},
      {"open_present", {{"deck", "d"}, {"mode", 1}, {"channel", 2}},
       invalid("open_present", "mode", "invalid type: integer `1`, expected a string")},
      {"open_present", {{"deck", "d"}, {"mode", "audience"}}, missing("open_present", "channel")},
      {"tray_publish", {{"title", 3}}, missing("tray_publish", "menu")},
      {"tray_publish", {{"menu", Json::array()}, {"title", 3}},
       invalid("tray_publish", "title", "invalid type: integer `3`, expected a string")},
      {"dropped_file", {{"index", -1}}, invalid("dropped_file", "index", "invalid value: integer `-1`, expected u64")},
      {"dropped_file", {{"index", 1.5}},
       invalid("dropped_file", "index", "invalid type: floating point `1.5`, expected u64")},
      {"dropped_file", {{"index", "0"}}, invalid("dropped_file", "index", "invalid type: string \"0\", expected u64")},
      {"export_close", {{"id", 4294967296ull}, {"ok", true}},
       invalid("export_close", "id", "invalid value: integer `4294967296`, expected u32")},
      {"export_close", {{"id", 1}}, missing("export_close", "ok")},
      {"vault_present", Json::object(), missing("vault_present", "account")},
      {"autofill_reply", {{"id", -1}, {"response", 1}},
       invalid("autofill_reply", "id", "invalid value: integer `-1`, expected u64")},
      {"autofill_reply", {{"id", 1}}, missing("autofill_reply", "response")},
      {"set_keep_running", {{"on", "yes"}},
       invalid("set_keep_running", "on", "invalid type: string \"yes\", expected a boolean")},
      {"set_keep_running", Json::array({true}), missing("set_keep_running", "on")},
      {"set_chrome_color", {{"dark", true}}, missing("set_chrome_color", "color")},
      {"set_chrome_color", {{"color", "#fff"}, {"dark", "x"}},
       invalid("set_chrome_color", "dark", "invalid type: string \"x\", expected a boolean")},
      {"save_vault_backup", {{"name", "a"}}, missing("save_vault_backup", "contents")},
      {"set_open_at_login", Json::object(), missing("set_open_at_login", "on")},
      {"autofill_subscribe", {{"onMessage", 5}},
       invalid("autofill_subscribe", "onMessage", "invalid type: integer `5`, expected " + channel_expected)},
  };
  // One shell takes all the cases, so the two checks after the loop cover every refused call at
  // once.
  ShellApp shell;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(shell.call(c.command, c.args), error(c.expected));
  }
  // Nothing ran: no window, no event, the flag untouched.
  EXPECT_FALSE(shell.backend().window("present").has_value());
  EXPECT_TRUE(shell.app().state<KeepRunning>().on.load());
}

TEST(AppCommandTable, ARawBodyForNamedArgumentsIsRefusedByTheReader) {
  ShellApp shell;
  // The body is a single raw byte, which has no keys to look up. The error therefore names the key
  // that was wanted and the payload kind that was sent.
  EXPECT_EQ(shell.h().call_bytes("main", "set_keep_running", Bytes{1}),
            error(invalid("set_keep_running", "on",
                          "command set_keep_running expected a value for key on but the IPC call used a bytes payload")));
  // An optional reader never reports a missing key, but a raw body is still no value.
  EXPECT_EQ(shell.h().call_bytes("main", "lock_windows", Bytes{1}),
            error(invalid("lock_windows", "account",
                          "command lock_windows expected a value for key account but the IPC call used a bytes payload")));
}

TEST(AppCommandTable, FixedAnswers) {
  ShellApp shell;
  EXPECT_EQ(shell.call("linux_notify"), error("Linux only"));
  EXPECT_EQ(shell.call("linux_installed_by", {{"anything", 1}}), json("null"));
  // The colour text is not validated: a proper colour, plain words and an empty string get the
  // same false. The dark argument may be absent, a boolean or null, though the argument table
  // above shows that a string is refused.
  for (const Json& args : {Json{{"color", "#1a2b3c"}}, Json{{"color", "not a colour"}, {"dark", true}},
                           Json{{"color", ""}, {"dark", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(shell.call("set_chrome_color", args), json("false"));
  }
}

TEST(AppCommandTable, TaskCommandsAreAnsweredWhenTheRuntimeNoLongerTakesTasks) {
  // Declared before the shell, which is handed a pointer to it, so the runtime is destroyed after
  // the shell.
  fw::TaskRuntime runtime(fw::TaskRuntime::Options{1, 4, std::chrono::milliseconds(100)});
  // The shutdown comes before any call, so linux_notify, one of the blocking commands, finds no
  // one to run it and must still be answered with an error instead of leaving the caller waiting.
  runtime.shutdown();
  ShellApp shell(true, &runtime);
  EXPECT_EQ(shell.call("linux_notify"), error("the task runtime is shut down: linux_notify was not run"));
  // Inline commands do not need it.
  EXPECT_EQ(shell.call("linux_installed_by"), json("null"));
}

TEST(LockWindows, EmitsAppLockedWithTheAccountOrNull) {
  ShellApp shell;
  // The second window serves twice: the last call below is made in its name, and its page must
  // receive the events as well.
  ASSERT_TRUE(shell.app().window_builder("vault", "vault/").build());
  std::vector<std::string> heard;
  shell.app().listen(kAppLockedEvent, [&](const fw::Event& e) { heard.push_back(e.payload); });
  // Leaving the account out and passing null must give the same payload, with the key present and
  // null. The third call also names the calling window, which does not show in the payload.
  EXPECT_EQ(shell.call("lock_windows"), json("null"));
  EXPECT_EQ(shell.call("lock_windows", {{"account", nullptr}}), json("null"));
  EXPECT_EQ(shell.call("lock_windows", {{"account", "ann@example.org"}}, "vault"), json("null"));
  // The application's own listener has all three payloads, in call order, before pending work is
  // run; the pages are checked only after that.
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"account":null})", R"({"account":null})",
                                             R"({"account":"ann@example.org"})"}));
  // Every window's page hears it.
  shell.h().run_pending();
  // Three calls give three events per window, so the window that made a call hears its own event
  // too.
  EXPECT_EQ(shell.backend().events("main").size(), 3u);
  EXPECT_EQ(shell.backend().events("vault").size(), 3u);
}

// Each half has a shell of its own, because closing the main window in the first destroys it and
// sets the exit code.
TEST(SetKeepRunning, DecidesWhatClosingTheMainWindowDoes) {
  {
    ShellApp shell;
    EXPECT_EQ(shell.call("set_keep_running", {{"on", false}}), json("null"));
    EXPECT_FALSE(shell.app().state<KeepRunning>().on.load());
    shell.h().request_close("main");
    EXPECT_TRUE(shell.backend().window("main")->destroyed);
    EXPECT_EQ(shell.h().exit_code(), std::optional<int>(0));
  }
  {
    ShellApp shell;
    EXPECT_EQ(shell.call("set_keep_running", {{"on", false}}), json("null"));
    // Switching off and then on again shows that the last call counts and that off can be undone
    // before the close.
    EXPECT_EQ(shell.call("set_keep_running", {{"on", true}}), json("null"));
    shell.h().request_close("main");
    auto window = shell.backend().window("main");
    ASSERT_TRUE(window.has_value());
    // With the flag on, a close request only hides the window: it still exists, is not visible,
    // and no exit code has been set.
    EXPECT_FALSE(window->destroyed);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(shell.h().exit_code(), std::nullopt);
  }
}

TEST(PrintPage, AsksTheCallingWindowAndAnswersWhetherItWasAccepted) {
  ShellApp shell;
  EXPECT_EQ(shell.call("print_page"), json("true"));
  EXPECT_EQ(shell.backend().window("main")->print_count, 1);
  // The failure is injected for the main window only, and its text does not reach the page: the
  // command answers false, not an error.
  shell.backend().fail("print", "the printer refused", "main");
  EXPECT_EQ(shell.call("print_page"), json("false"));
}

TEST(DefaultMailApp, ComparesTheHandlerWithTheIdentifierIgnoringCase) {
  struct Case {
    std::optional<std::string> handler;
    bool expected;
  };
  // The near misses are one letter short and one component too long, so neither a prefix match nor
  // a partial comparison would pass. No handler and an empty handler both mean false.
  const Case cases[] = {
      {std::nullopt, false},           {"com.quarnhaven.app", true},  {"COM.QuarnHaven.APP", true},
      {"com.quarnhaven.ap", false},    {"com.quarnhaven.app.x", false}, {"", false},
      {"org.example.Mail", false},
  };
  ShellApp shell;
  // The cases are spelled against this identifier; were it different, their expected answers would
  // mean nothing, so the test stops here.
  ASSERT_EQ(shell.app().info().identifier, "com.quarnhaven.app");
  for (const auto& c : cases) {
    // Gives the case without a handler a trace that can be told from the one with an empty string.
    SCOPED_TRACE(c.handler.value_or("(none)"));
    shell.launcher().set_handler("mailto", c.handler);
    EXPECT_EQ(shell.call("is_default_mail_app"), json(c.expected ? "true" : "false"));
  }
  // Equal text is not enough: two empty names do not count as the same application.
  EXPECT_FALSE(is_same_application("", ""));
}

TEST(DefaultMailApp, MakeRegistersTheIdentifierAndAnswersTheStatus) {
  ShellApp shell;
  EXPECT_EQ(shell.call("make_default_mail_app"), json("true"));
  // Reads back what the call before it registered, since this test sets no handler itself.
  EXPECT_EQ(shell.call("is_default_mail_app"), json("true"));
  shell.launcher().set_status_of_set(launch_services::kApplicationNotFound);
  EXPECT_EQ(shell.call("make_default_mail_app"), json("false"));
  // The refused second attempt is recorded as well, which shows that its false came from the
  // launcher's status and not from skipping the request.
  EXPECT_EQ(shell.launcher().sets(), (std::vector<std::string>{"mailto=com.quarnhaven.app", "mailto=com.quarnhaven.app"}));

  ShellApp without(false);
  EXPECT_EQ(without.call("is_default_mail_app"), json("false"));
  EXPECT_EQ(without.call("make_default_mail_app"), json("false"));

  // A handler the system cannot tell (a list of choices it cannot read) is not ours.
  shell.launcher().set_status_of_lookup(launch_services::kUnknownError, "mimeapps.list: not a regular file");
  // This same question was answered true earlier in the test, so the false comes from the failing
  // lookup.
  EXPECT_EQ(shell.call("is_default_mail_app"), json("false"));
}

// While the system holds a mail command's call (as GIO reading a FIFO would), the main loop runs on
// and the answer comes once the system lets go.
TEST(DefaultMailApp, TheSystemIsAskedOffTheMainThread) {
  struct Slot {
    std::mutex mu;
    std::optional<fw::InvokeResponse> response;
    // Takes the lock because the callback may store the response from another thread while the
    // test polls from the loop.
    bool answered() {
      std::lock_guard lock(mu);
      return response.has_value();
    }
  };
  ShellApp shell;
  shell.launcher().set_handler("mailto", "com.quarnhaven.app");
  int calls = 0;
  for (const char* command : {"is_default_mail_app", "make_default_mail_app"}) {
    SCOPED_TRACE(command);
    shell.launcher().hold(5s);
    // Shared with the callback, so the slot outlives this iteration if an assertion ends the test
    // before the answer arrives.
    auto slot = std::make_shared<Slot>();
    fw::IpcRequest request;
    request.command = command;
    request.window_label = "main";
    request.invoke_key = shell.app().invoke_key();
    request.body = Json::object();
    // Dispatched directly with a callback, because the test has to go on working while the answer
    // is still outstanding.
    shell.app().dispatch(std::move(request), [slot](fw::InvokeResponse r) {
      std::lock_guard lock(slot->mu);
      slot->response = std::move(r);
    });
    ++calls;
    // The count runs on across both commands, so it is compared with 1 in the first pass and 2 in
    // the second. Waiting for it ensures the command is really being held before the main loop is
    // tested.
    ASSERT_TRUE(shell.h().pump_until([&] { return shell.launcher().held_calls() == calls; }));
    bool ticked = false;
    ASSERT_THAT(shell.app().run_on_main_thread([&] { ticked = true; }), IsOk());
    EXPECT_TRUE(shell.h().pump_until([&] { return ticked; }));
    // Must come before the release: the loop has run a task while the command was still
    // unanswered.
    EXPECT_FALSE(slot->answered());
    shell.launcher().release();
    ASSERT_TRUE(shell.h().pump_until([&] { return slot->answered(); }));
    EXPECT_EQ(*slot->response, json("true"));
    // Confirms that the call was let go by release() and did not run out the five seconds given to
    // hold().
    EXPECT_FALSE(shell.launcher().gave_up());
  }
}

// ---------------------------------------------------------------- dropped_file

class DroppedFileTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    quarn::testing::write_file(path, text);
    return path;
  }
  fw::InvokeResponse read(std::uint64_t index) { return shell_.call("dropped_file", {{"index", index}}); }
  static fw::InvokeResponse bytes(const std::string& text) {
    return fw::InvokeResponse::raw(Bytes(text.begin(), text.end()));
  }

  // Declared before the shell, so the directory is removed only after the shell has been
  // destroyed.
  quarn::testing::TempDir dir_{"quarn-dropped"};
  ShellApp shell_;
};

TEST_F(DroppedFileTest, ReadsTheAcceptedFilesByIndex) {
  const fs::path a = file("a.txt", "alpha");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const fs::path b = file("b.bin", std::string("\0\xff\x01", 3));
  fs::create_directories(dir_ / "folder");
  // The folder is dropped between the two files and takes no index, so b is read at 1 and index 2
  // is already past the end.
  shell_.h().drag_drop("main", {a, dir_ / "folder", b}, {1, 1});
  EXPECT_EQ(read(0), bytes("alpha"));
  EXPECT_EQ(read(1), bytes(std::string("\0\xff\x01", 3)));
  EXPECT_EQ(read(2), error("no such dropped file"));
  // 2^63 does not fit a signed 64-bit integer but is a valid u64, so it passes the argument reader
  // and is refused by the lookup instead.
  EXPECT_EQ(read(1ull << 63), error("no such dropped file"));
}

TEST_F(DroppedFileTest, NothingDroppedYet) { EXPECT_EQ(read(0), error("no such dropped file")); }

// A link that is already one when dropped is followed to its target; a file replaced by a link
// after the drop is refused, as the next test shows.
TEST_F(DroppedFileTest, ALinkDroppedToAFileReadsTheFile) {
  const fs::path target = file("target.txt", "through the link");
  fs::create_symlink(target, dir_ / "link.txt");
  shell_.h().drag_drop("main", {dir_ / "link.txt"}, {1, 1});
  EXPECT_EQ(read(0), bytes("through the link"));
}

// What lies at the path when the page reads it is checked again: a file swapped after the drop
// neither hangs nor exhausts the program.
TEST_F(DroppedFileTest, AFileSwappedAfterTheDropIsCheckedAgain) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> swap;
    std::string expected;
  };
  const fs::path elsewhere = file("elsewhere.txt", "secret");
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, "not a regular file"},
      {"link", [&](const fs::path& p) { fs::remove(p); fs::create_symlink(elsewhere, p); }, "not a regular file"},
      {"grown past 1 GiB", [](const fs::path& p) { fs::resize_file(p, kMaxDroppedFileSize + 1); },
       "dropped file is larger than 1 GiB"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // c refers to the array element itself, so the pointer difference is its index and each case
    // gets a file name of its own.
    const fs::path path = file("swap-" + std::to_string(&c - cases) + ".txt", "small");
    shell_.h().drag_drop("main", {path}, {1, 1});
    // A new drop replaces the list of the one before, so index 0 is the file of this round.
    ASSERT_EQ(shell_.dropped().size(), 1u);
    c.swap(path);
    // The drop was accepted while the file was small and regular, so each error arises at the
    // read.
    EXPECT_EQ(read(0), error(c.expected));
  }
}

TEST_F(DroppedFileTest, TheLimitHoldsForWhatIsReadToo) {
  const fs::path path = file("exact.txt", "12345");
  // The limit is inclusive: five bytes pass a limit of 5 and fail one of 4. The message is fixed
  // text and names 1 GiB whatever limit was passed.
  EXPECT_EQ(read_dropped_file(path, 5).value(), Bytes({'1', '2', '3', '4', '5'}));
  EXPECT_EQ(read_dropped_file(path, 4).error(), "dropped file is larger than 1 GiB");
  // A file whose size the system reports as 0 but that reads longer (it may also grow while read).
  auto proc = read_dropped_file("/proc/self/maps", 16);
  ASSERT_THAT(proc, ::testing::Not(IsOk()));
  EXPECT_EQ(proc.error(), "dropped file is larger than 1 GiB");
}

}  // namespace
}  // namespace quarn::shell::testing
