/*
 * Checks the code that makes an app open at login: it builds two texts, a launch agent property
 * list and an XDG autostart entry, and puts both on disk when the setting is turned on. The first
 * tests take the text builders and path rules alone, as pure functions of their arguments. The
 * later ones turn the setting on and off in a temporary home and compare the files with what those
 * same builders return. Whether the setting is on is read back from the property list's presence,
 * not from its content. Tests that reach the autostart path pin XDG_CONFIG_HOME first, since it
 * decides where that entry goes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "quarn/base/files.h"
#include "quarn/shell/login_item.h"
#include "quarn/testing/bounded_call.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"
#include "shell_app.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using quarn::testing::read_file;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using quarn::testing::write_file;

// The two files use this id differently: the property list adds ".login" to it for its label and
// file name, while the autostart entry is named with the id alone.
constexpr const char* kId = "com.quarnhaven.app";
// No test creates this path. Turning the setting on needs only a path that lies inside a bundle by
// its name.
const fs::path kInstalled = "/Applications/quarnhaven.app/Contents/MacOS/quarnhaven";

TEST(LoginItem, PropertyListByteForByte) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>com.quarnhaven.app.login</string>\n"
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<array>\n"
      "\t\t<string>com.quarnhaven.app</string>\n"
      "\t</array>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/A &amp; B/x&lt;y&gt;.app/run \"q\"</string>\n"
      "\t\t<string>--background</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n";
  // The path carries each character that must be escaped, plus double quotes and a space that must
  // come through unchanged.
  EXPECT_EQ(login_item_file_text(kId, "/A & B/x<y>.app/run \"q\""), expected);
}

// The byte comparison shows only that the text is what we expect; here an independent parser must
// accept it and give back the same path, including the two UTF-8 bytes of an accented letter.
TEST(LoginItem, PropertyListReadsBackThroughPlistlib) {
  TempDir dir;
  const std::string executable = "/Apps/R&D <test>/q.app/Contents/MacOS/q \"x\" \xc3\xa9";
  write_file(dir / "item.plist", login_item_file_text(kId, executable));
  // Takes the property list as its first argument and the JSON file to write as its second. The
  // result goes through a file, so nothing printed by Python can mix with it.
  const std::string script =
      "import json, plistlib, sys; d = plistlib.load(open(sys.argv[1], 'rb')); "
      "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(d, sort_keys=True, ensure_ascii=False))";
  // This must stop the test on failure, because item.json exists only if the script ran to its
  // end.
  ASSERT_THAT(quarn::testing::Subprocess::run(
                  quarn::testing::PythonPeer::script(script, {(dir / "item.plist").string(), (dir / "item.json").string()}),
                  std::chrono::seconds(60)),
              quarn::testing::Succeeded());
  // Compared as parsed values, so key order and spacing do not count, but types do: RunAtLoad must
  // be a real boolean, not the text "true".
  Json expected{{"AssociatedBundleIdentifiers", Json::array({kId})},
                {"Label", "com.quarnhaven.app.login"},
                {"ProcessType", "Interactive"},
                {"ProgramArguments", Json::array({executable, "--background"})},
                {"RunAtLoad", true}};
  auto parsed = parse_json(read_file(dir / "item.json"));
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(*parsed, expected);
}

TEST(LoginItem, EscapingTouchesOnlyAmpersandAndAngleBrackets) {
  // The input is plain text, never markup already escaped: the "&amp;" at its end becomes
  // "&amp;amp;", which a parser turns back into "&amp;".
  EXPECT_EQ(login_item_plist("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d\"e'f&amp;amp;");
  EXPECT_EQ(login_item_plist(""), "");
}

TEST(LoginItem, AppBundleAncestors) {
  struct Case {
    fs::path executable;
    bool inside;
  };
  // A folder name counts when it ends in exactly ".app", in lower case, with something before it.
  // So "x.y.app" counts, while ".app" alone, "q.app.d" and "q.appx" do not. The bundle may also be
  // the last part of the path.
  const Case cases[] = {
      {kInstalled, true},
      {"/opt/quarnhaven.app", true},
      {"/opt/x.y.app/bin/q", true},
      {"/opt/quarnhaven.App/Contents/MacOS/q", false},
      {"/opt/quarnhaven.APP/q", false},
      {"/opt/.app/bin/q", false},
      {"/opt/app/bin/q", false},
      {"/opt/q.app.d/bin/q", false},
      {"/opt/q.appx/bin/q", false},
      {"/usr/bin/quarnhaven", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string());
    EXPECT_EQ(inside_app_bundle(c.executable), c.inside);
  }
}

TEST(LoginItem, AutostartEntry) {
  auto text = autostart_entry_text("quarnhaven", "/opt/My Apps/q.app/run \"1\" $HOME `x` 100% \\");
  ASSERT_THAT(text, IsOk());
  // Exec is escaped twice: first for the quoted argument, then for the string value, which doubles
  // each backslash. A quote in the path becomes \" and then \\", and a single backslash ends up as
  // four. A percent sign is doubled instead, since a lone one would start a field code.
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=quarnhaven\n"
            "Exec=\"/opt/My Apps/q.app/run \\\\\"1\\\\\" \\\\$HOME \\\\`x\\\\` 100%% \\\\\\\\\" --background\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostart_entry_text("quarnhaven", "/opt/a\nb.app/q").error(),
            "the program's path cannot go in an autostart entry");

  TempDir home;
  const Paths paths = Paths::under_home(home.path());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostart_entry_path(kId, paths), home / ".config/autostart/com.quarnhaven.app.desktop");
  }
  {
    // A relative value is ignored as if the variable were unset, so the entry's place never
    // depends on the working directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(autostart_entry_path(kId, paths), home / ".config/autostart/com.quarnhaven.app.desktop");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(autostart_entry_path(kId, paths), fs::path("/elsewhere/config/autostart/com.quarnhaven.app.desktop"));
  // XDG_CONFIG_HOME alone still places the entry without a home.
  EXPECT_EQ(autostart_entry_path(kId, Paths{}), fs::path("/elsewhere/config/autostart/com.quarnhaven.app.desktop"));
}

TEST(LoginItem, OnTwiceOffAndTheFilesItLeaves) {
  TempDir home;
  const Paths paths = Paths::under_home(home.path());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const fs::path plist = home / "Library/LaunchAgents/com.quarnhaven.app.login.plist";
  const fs::path entry = home / ".config/autostart/com.quarnhaven.app.desktop";
  EXPECT_EQ(login_item_path(paths), plist);
  EXPECT_FALSE(opens_at_login(paths));
  // Turning it off with nothing there is no error.
  EXPECT_THAT(set_open_at_login(false, paths, fs::path(), "quarnhaven", kId), IsOk());
  // No Library folder yet: Library and LaunchAgents are made.
  for (int i = 0; i < 2; ++i) {
    // The second pass finds both files already there and must succeed too, leaving the same
    // content.
    auto status = set_open_at_login(true, paths, kInstalled, "quarnhaven", kId);
    ASSERT_THAT(status, IsOk());
  }
  EXPECT_TRUE(opens_at_login(paths));
  EXPECT_EQ(read_file(plist), login_item_file_text(kId, kInstalled.string()));
  EXPECT_EQ(read_file(entry), *autostart_entry_text("quarnhaven", kInstalled.string()));
  // Turning off needs no program path, so an empty one is accepted here although turning on would
  // refuse it.
  EXPECT_THAT(set_open_at_login(false, paths, fs::path(), "quarnhaven", kId), IsOk());
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(opens_at_login(paths));
  // Whatever the user left at the path counts.
  write_file(plist, "not a property list");
  EXPECT_TRUE(opens_at_login(paths));
}

TEST(LoginItem, PathAnAutostartEntryCannotHoldStillGetsThePropertyList) {
  TempDir home;
  const Paths paths = Paths::under_home(home.path());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const fs::path plist = home / "Library/LaunchAgents/com.quarnhaven.app.login.plist";
  const fs::path entry = home / ".config/autostart/com.quarnhaven.app.desktop";
  // A line feed, a tab and a carriage return: each is a control character the entry refuses, while
  // the property list takes it.
  for (const fs::path executable : {"/opt/line\nbreak.app/q", "/opt/tab\there.app/q", "/opt/q.app/cr\r"}) {
    SCOPED_TRACE(::testing::PrintToString(executable.string()));
    // Without this, the file from the pass before could satisfy the checks that this pass wrote
    // one.
    fs::remove(plist);
    ::testing::internal::CaptureStderr();
    auto status = set_open_at_login(true, paths, executable, "quarnhaven", kId);
    // The capture ends before the first assertion, since a failed ASSERT leaves the test at once
    // and would leave stderr captured. The entry's failure shows only in this log; the status
    // stays good.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(read_file(plist), login_item_file_text(kId, executable.string()));
    EXPECT_TRUE(opens_at_login(paths));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_NE(logged.find("the program's path cannot go in an autostart entry"), std::string::npos) << logged;
  }
  // Off removes what on wrote.
  EXPECT_THAT(set_open_at_login(false, paths, fs::path(), "quarnhaven", kId), IsOk());
  EXPECT_FALSE(opens_at_login(paths));
}

// Anything but a regular file at either file's name (a FIFO with or without a reader, a link, even a
// dangling one, a folder) is refused at once and left as it is; nothing is written through a link.
TEST(LoginItem, OnlyRegularFilesAreWrittenAndNothingBlocks) {
  using namespace std::chrono_literals;
  TempDir home;
  const Paths paths = Paths::under_home(home.path());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const fs::path plist = home / "Library/LaunchAgents/com.quarnhaven.app.login.plist";
  const fs::path entry = home / ".config/autostart/com.quarnhaven.app.desktop";
  const fs::path outside = home / "outside";
  enum class Plant { kFifo, kFifoWithReader, kLink, kDanglingLink, kFolder };
  for (const fs::path& at : {plist, entry}) {
    for (Plant plant : {Plant::kFifo, Plant::kFifoWithReader, Plant::kLink, Plant::kDanglingLink, Plant::kFolder}) {
      SCOPED_TRACE(at.filename().string() + " " + std::to_string(static_cast<int>(plant)));
      // Each pass starts clean. remove_all on a link removes the link and not its target, so the
      // target is listed as well.
      for (const fs::path& file : {plist, entry, outside}) fs::remove_all(file);
      fs::create_directories(plist.parent_path());
      fs::create_directories(entry.parent_path());
      // Declared out here so that the reading end stays open during the call. With a reader
      // present, opening the FIFO for writing would succeed, so a failing open cannot be what
      // refuses it.
      UniqueFd reader;
      if (plant == Plant::kFifo || plant == Plant::kFifoWithReader) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      }
      if (plant == Plant::kFifoWithReader) {
        // O_NONBLOCK lets this open return although nobody has the FIFO open for writing.
        reader = UniqueFd(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
      }
      if (plant == Plant::kLink) write_file(outside, "the user's own");
      if (plant == Plant::kLink || plant == Plant::kDanglingLink) fs::create_symlink(outside, at);
      if (plant == Plant::kFolder) write_file(at / "inside", "kept");

      // Starts as a failure with its own text, so a call that never ran cannot pass for the
      // expected refusal.
      Status status = fail("not run");
      EXPECT_TRUE(quarn::testing::returns_within(
          [&] { status = set_open_at_login(true, paths, kInstalled, "quarnhaven", kId); }, 30s, {at}));
      ASSERT_THAT(status, ::testing::Not(IsOk()));
      EXPECT_EQ(status.error(), "not a regular file");
      // symlink_status looks at the link itself; status would follow it and report the target's
      // type, or not found for a dangling link.
      const auto kind = fs::symlink_status(at).type();
      if (plant == Plant::kFifo || plant == Plant::kFifoWithReader) {
        EXPECT_EQ(kind, fs::file_type::fifo);
      } else if (plant == Plant::kFolder) {
        EXPECT_EQ(kind, fs::file_type::directory);
        EXPECT_EQ(read_file(at / "inside"), "kept");
      } else {
        EXPECT_EQ(kind, fs::file_type::symlink);
      }
      if (plant == Plant::kLink) {
        EXPECT_EQ(read_file(outside), "the user's own");
      } else {
        // For the dangling link this is the real check: a write through it would have created the
        // target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
      }
    }
  }
}

TEST(LoginItem, Refusals) {
  TempDir home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  // HOME unset or empty: the login item has no folder, even though the password database gives the
  // other folders a home.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("HOME", value);
    const Paths found = Paths::from_environment();
    EXPECT_EQ(login_item_path(found), std::nullopt);
    EXPECT_FALSE(opens_at_login(found));
    EXPECT_EQ(set_open_at_login(true, found, kInstalled, "quarnhaven", kId).error(), "no home folder");
    EXPECT_EQ(set_open_at_login(false, found, kInstalled, "quarnhaven", kId).error(), "no home folder");
  }
  {
    // No home at all.
    const Paths nowhere;
    EXPECT_EQ(login_item_path(nowhere), std::nullopt);
    EXPECT_EQ(set_open_at_login(true, nowhere, kInstalled, "quarnhaven", kId).error(), "no home folder");
  }
  const Paths paths = Paths::under_home(home.path());
  EXPECT_EQ(set_open_at_login(true, paths, fs::path("/opt/quarnhaven.App/Contents/MacOS/q"), "quarnhaven", kId).error(),
            "not running as an installed app");
  // The caller may pass on a failed lookup of its own path. The answer is the same as for a path
  // outside a bundle, and the inner "gone" is not shown.
  EXPECT_EQ(set_open_at_login(true, paths, Result<fs::path>(fail("gone")), "quarnhaven", kId).error(),
            "not running as an installed app");
  // The refusals above must come before any folder is made.
  EXPECT_FALSE(fs::exists(home / "Library"));
  // A file where the Library folder should be: the system's error.
  write_file(home / "Library", "");
  EXPECT_EQ(set_open_at_login(true, paths, kInstalled, "quarnhaven", kId).error(), os_error_text(EEXIST));
}

TEST(LoginItem, Commands) {
  TempDir home;
  // Both variables are set before the shell is made, so its commands work in the temporary home
  // and not in the real one.
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ShellApp shell;
  EXPECT_EQ(shell.call("opens_at_login"), json("false"));
  // The test program runs from no application bundle.
  EXPECT_EQ(shell.call("set_open_at_login", {{"on", true}}), error("not running as an installed app"));
  EXPECT_EQ(shell.call("set_open_at_login", {{"on", false}}), json("null"));
  write_file(home / "Library/LaunchAgents/com.quarnhaven.app.login.plist", "x");
  // The same shell answered false before the file appeared, so the answer is looked up on each
  // call and not remembered.
  EXPECT_EQ(shell.call("opens_at_login"), json("true"));
}

}  // namespace
}  // namespace quarn::shell::testing
