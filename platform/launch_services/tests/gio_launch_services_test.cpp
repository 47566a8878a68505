// The GIO backend against a private set of desktop files and a private mimeapps.list: the XDG
// folders point into a temporary folder before GIO reads anything in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/launch_services/gio_launch_services.h"
#include "quarn/testing/files.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::launch_services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

quarn::testing::TempDir* g_root = nullptr;

fs::path root() { return g_root->path(); }
fs::path opened_log() { return root() / "opened.txt"; }

void write_desktop(const std::string& id, const std::string& mime, const std::string& exec) {
  quarn::testing::write_file(root() / "data/applications" / (id + ".desktop"),
                             "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec +
                                 "\nMimeType=" + mime + ";\n");
}

class XdgWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = new quarn::testing::TempDir("quarn-gio-ls");
    for (const char* dir : {"data/applications", "config", "dirs-data", "dirs-config", "no-modules"}) {
      fs::create_directories(root() / dir);
    }
    // No system GIO modules: none is needed here, and GLib's scan of Debian's set leaks a module
    // object, which the sanitized runs would report.
    setenv("GIO_MODULE_DIR", (root() / "no-modules").c_str(), 1);
    setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root() / "dirs-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root() / "dirs-config").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // Records its argument: what the "browser" was handed, word for word.
    const fs::path script = root() / "record-url";
    quarn::testing::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened_log().native() + ".tmp'\nmv '" +
                                           opened_log().native() + ".tmp' '" + opened_log().native() + "'\n");
    ::chmod(script.c_str(), 0755);
    write_desktop("com.quarnhaven.app", "x-scheme-handler/mailto", "/bin/true %u");
    write_desktop("org.example.Mail", "x-scheme-handler/mailto", "/bin/true %u");
    write_desktop("org.example.Browser", "x-scheme-handler/https", script.native() + " %u");
  }
  void TearDown() override {
    delete g_root;
    g_root = nullptr;
  }
};

const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new XdgWorld);

TEST(GioLaunchServices, SetsAndReportsTheMailtoHandlerByBundleIdentifier) {
  GioLaunchServices services;
  for (const char* id : {"com.quarnhaven.app", "org.example.Mail", "com.quarnhaven.app"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status_of(services.set_default_handler_for_url_scheme("mailto", id)), kNoErr);
    EXPECT_EQ(services.default_handler_for_url_scheme("mailto").value(), std::optional<std::string>(id));
  }
  // The choice is the user's mimeapps.list, where every other program reads it.
  EXPECT_NE(quarn::testing::read_file(root() / "config/mimeapps.list")
                .find("x-scheme-handler/mailto=com.quarnhaven.app.desktop"),
            std::string::npos);
}

TEST(GioLaunchServices, UnknownApplicationsAndSchemesWithoutHandler) {
  GioLaunchServices services;
  EXPECT_EQ(status_of(services.set_default_handler_for_url_scheme("mailto", "org.example.Missing")),
            kApplicationNotFound);
  EXPECT_EQ(status_of(services.set_default_handler_for_url_scheme("mailto", "")), kApplicationNotFound);
  EXPECT_EQ(services.default_handler_for_url_scheme("x-quarn-nothing").value(), std::nullopt);
  EXPECT_EQ(status_of(services.open_url("x-quarn-nothing:abc")), kApplicationNotFound);
}

TEST(GioLaunchServices, RefusesASchemeThatCannotBeAMimeappsKey) {
  GioLaunchServices services;
  const fs::path list = root() / "config/mimeapps.list";
  const std::string before = fs::exists(list) ? quarn::testing::read_file(list) : "";
  for (const char* scheme : {"", "mail\nto", "mailto=x", "[mailto]", "1mailto"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(status_of(services.set_default_handler_for_url_scheme(scheme, "org.example.Mail")), kUnknownError);
  }
  EXPECT_EQ(fs::exists(list) ? quarn::testing::read_file(list) : "", before);
}

TEST(GioLaunchServices, OpensAUrlInTheSchemesApplicationWithoutAShell) {
  GioLaunchServices services;
  ASSERT_EQ(status_of(services.set_default_handler_for_url_scheme("https", "org.example.Browser")), kNoErr);
  // Characters a shell would act on reach the program untouched.
  const std::string url = "https://example.org/a;b$(touch%20x)?q='1'&r=`2`";
  ASSERT_EQ(status_of(services.open_url(url)), kNoErr);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(opened_log()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(opened_log()));
  EXPECT_EQ(quarn::testing::read_file(opened_log()), url);
}

// The probe's XDG world, all of it below dir, and no GIO modules.
quarn::testing::Subprocess::Env probe_env(const fs::path& dir, std::optional<std::string> desktop) {
  return {
      {"HOME", (dir / "home").native()},
      {"XDG_DATA_HOME", (dir / "data").native()},
      {"XDG_CONFIG_HOME", (dir / "config").native()},
      {"XDG_DATA_DIRS", (dir / "dirs-a").native() + ":" + (dir / "dirs-b").native()},
      {"XDG_CONFIG_DIRS", (dir / "dirs-config").native()},
      {"XDG_CURRENT_DESKTOP", std::move(desktop)},
      {"GIO_MODULE_DIR", (dir / "no-modules").native()},
  };
}

// The backend in a child process where inotify cannot be had (the user's instances used up), so GIO
// never watches the application folders; each child has private XDG folders and HOME of its own.
// Entries appear after GIO's first look, as when the application is installed while the shell runs.
class GioWithoutInotify : public ::testing::Test {
 protected:
  struct Plant {
    enum class Kind { kFile, kFifo, kFolder };
    std::string path;  // below the test's folder
    Kind kind = Kind::kFile;
    std::string text{};
  };

  // What the backend answers `set mailto <id>` with, after `plants` were made once GIO had looked.
  // `defaults`: no XDG_DATA_HOME or XDG_CONFIG_HOME, so the folders below HOME apply.
  // `line` replaces the set when given.
  std::string set_after_gio_looked(const std::vector<Plant>& plants, const std::string& id, bool defaults = false,
                                   const std::string& line = "") {
    for (const char* folder : {"home/.local/share/applications", "data/applications", "config", "dirs-a/applications",
                               "dirs-b/applications", "dirs-config", "no-modules"}) {
      fs::create_directories(dir_ / folder);
    }
    auto env = probe_env(dir_.path(), std::nullopt);
    if (defaults) env["XDG_DATA_HOME"] = env["XDG_CONFIG_HOME"] = std::nullopt;
    auto started = quarn::testing::Subprocess::start(
        {.argv = {QUARN_GIO_PROBE, "--no-inotify"}, .env = env, .pipe_stdin = true});
    if (!started) return "cannot start: " + started.error();
    auto& probe = *started;
    UniqueFd input = probe.take_stdin();
    auto ask = [&](const std::string& line) -> std::string {
      if (!write_all_fd(input.get(), line + "\n")) return "cannot write to the probe";
      auto answer = probe.read_line(20s);
      return answer ? *answer : answer.error();
    };
    if (auto ready = probe.read_line(20s); !ready || *ready != "ready") {
      return "not ready: " + (ready ? *ready : ready.error());
    }
    // GIO reads the folders now, and without inotify will not read them again.
    if (auto handler = ask("handler mailto"); handler != "-") return "handler before: " + handler;
    for (const auto& plant : plants) {
      const fs::path path = dir_ / plant.path;
      fs::create_directories(path.parent_path());
      if (plant.kind == Plant::Kind::kFile) quarn::testing::write_file(path, plant.text);
      if (plant.kind == Plant::Kind::kFifo && ::mkfifo(path.c_str(), 0600) != 0) return "no fifo";
      if (plant.kind == Plant::Kind::kFolder) fs::create_directories(path);
    }
    std::string status = ask(line.empty() ? "set mailto " + id : line);
    input.reset();
    auto outcome = probe.wait(20s);
    if (!outcome || !outcome->succeeded()) {
      return status + "; probe: " + (outcome ? outcome->describe() : outcome.error());
    }
    return status;
  }

  static std::string entry(const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Late\nExec=/bin/true %u\nMimeType=x-scheme-handler/mailto;\n" +
           extra;
  }

  // The mailto line of the private mimeapps.list; empty when there is none.
  std::string mailto_default(bool defaults = false) {
    const fs::path list = dir_ / (defaults ? "home/.config/mimeapps.list" : "config/mimeapps.list");
    if (!fs::is_regular_file(list)) return "";
    const std::string text = quarn::testing::read_file(list);
    const auto start = text.find("x-scheme-handler/mailto=");
    return start == std::string::npos ? "" : text.substr(start, text.find('\n', start) - start);
  }

  quarn::testing::TempDir dir_{"quarn-gio-no-inotify"};
};

TEST_F(GioWithoutInotify, SetsAnEntryInstalledAfterGioFirstLooked) {
  struct Case {
    const char* what;
    const char* file;
    const char* id;
    bool defaults = false;
  };
  const Case cases[] = {
      {"user folder", "data/applications/org.example.Late.desktop", "org.example.Late"},
      {"a dash for a sub-folder", "data/applications/org/example-Late.desktop", "org-example-Late"},
      {"second system folder, two sub-folders", "dirs-b/applications/vendor/mail/app.desktop", "vendor-mail-app"},
      {"folders below HOME", "home/.local/share/applications/org.example.Late.desktop", "org.example.Late", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path());
    EXPECT_EQ(set_after_gio_looked({{c.file, Plant::Kind::kFile, entry()}}, c.id, c.defaults), "0");
    EXPECT_EQ(mailto_default(c.defaults), "x-scheme-handler/mailto=" + std::string(c.id) + ".desktop");
  }
}

TEST_F(GioWithoutInotify, PassesOverWhatIsNoUsableEntry) {
  using Kind = Plant::Kind;
  struct Case {
    const char* what;
    std::vector<Plant> plants;
    const char* id;
    const char* status;
  };
  const Case cases[] = {
      // Must answer rather than hang in a blocking open.
      {"a FIFO", {{"data/applications/org.example.Late.desktop", Kind::kFifo}}, "org.example.Late", "-10814"},
      {"a FIFO before a later folder's entry",
       {{"data/applications/org.example.Late.desktop", Kind::kFifo},
        {"dirs-a/applications/org.example.Late.desktop", Kind::kFile, entry()}},
       "org.example.Late",
       "0"},
      {"a folder", {{"data/applications/org.example.Late.desktop", Kind::kFolder}}, "org.example.Late", "-10814"},
      {"not an application",
       {{"data/applications/org.example.Late.desktop", Kind::kFile, "[Desktop Entry]\nType=Link\nName=L\nURL=x\n"}},
       "org.example.Late",
       "-10814"},
      {"hidden, hiding a later folder's entry",
       {{"data/applications/org.example.Late.desktop", Kind::kFile, entry("Hidden=true\n")},
        {"dirs-a/applications/org.example.Late.desktop", Kind::kFile, entry()}},
       "org.example.Late",
       "-10814"},
      {"a path", {{"data/applications/org/Late.desktop", Kind::kFile, entry()}}, "org/Late", "-10814"},
      {"a path out of the folder", {{"data/Late.desktop", Kind::kFile, entry()}}, "../Late", "-10814"},
      {"a dash out of the folder", {{"data/Late.desktop", Kind::kFile, entry()}}, "..-Late", "-10814"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path());
    EXPECT_EQ(set_after_gio_looked(c.plants, c.id), c.status);
    EXPECT_EQ(mailto_default(), std::string(c.status) == "0" ? "x-scheme-handler/mailto=" + std::string(c.id) + ".desktop"
                                                             : "");
  }
}

// An entry in a sub-folder that GIO has not seen: GIO would record it under its bare file name, so the
// choice is written without GIO, keeping what else the list holds.
TEST_F(GioWithoutInotify, RecordsASubFolderEntryKeepingTheRestOfMimeappsList) {
  const Plant entry_file{"data/applications/org/example-Late.desktop", Plant::Kind::kFile, entry()};
  const std::string before =
      "# chosen by hand\n"
      "[Default Applications]\n"
      "text/plain=editor.desktop\n"
      "x-scheme-handler/mailto=old.desktop\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/mailto=old.desktop;other.desktop;\n"
      "\n"
      "[Removed Associations]\n"
      "x-scheme-handler/mailto=org-example-Late.desktop;gone.desktop;\n"
      "x-scheme-handler/https=org-example-Late.desktop;\n";
  EXPECT_EQ(set_after_gio_looked({entry_file, {"config/mimeapps.list", Plant::Kind::kFile, before}}, "org-example-Late"),
            "0");
  // GKeyFile sets the leading comment off with a blank line.
  EXPECT_EQ(quarn::testing::read_file(dir_ / "config/mimeapps.list"),
            "# chosen by hand\n"
            "\n"
            "[Default Applications]\n"
            "text/plain=editor.desktop\n"
            "x-scheme-handler/mailto=org-example-Late.desktop\n"
            "\n"
            "[Added Associations]\n"
            "x-scheme-handler/mailto=old.desktop;other.desktop;org-example-Late.desktop;\n"
            "\n"
            "[Removed Associations]\n"
            "x-scheme-handler/mailto=gone.desktop;\n"
            "x-scheme-handler/https=org-example-Late.desktop;\n");
  EXPECT_EQ(quarn::testing::mode_of(dir_ / "config/mimeapps.list"), 0600u);

  // A list that does not parse is refused and left as it was, not started afresh.
  fs::remove_all(dir_.path());
  const std::string garbled = "x-scheme-handler/mailto=old.desktop\n[Default Applications\n";
  EXPECT_EQ(set_after_gio_looked({entry_file, {"config/mimeapps.list", Plant::Kind::kFile, garbled}}, "org-example-Late"),
            "-10810");
  EXPECT_EQ(quarn::testing::read_file(dir_ / "config/mimeapps.list"), garbled);
}

// Calls come from several workers at once: each rewrite of the list stands on its own, so every one
// succeeds and the list holds the choice.
TEST_F(GioWithoutInotify, ConcurrentSetsOfASubFolderEntryAllSucceed) {
  EXPECT_EQ(set_after_gio_looked({{"data/applications/org/example-Late.desktop", Plant::Kind::kFile, entry()}},
                                 "org-example-Late", false, "sets 8 20 mailto org-example-Late"),
            "0");
  EXPECT_EQ(mailto_default(), "x-scheme-handler/mailto=org-example-Late.desktop");
  EXPECT_FALSE(fs::exists(dir_ / "config/mimeapps.list.quarnhaven-tmp"));
}

TEST_F(GioWithoutInotify, RefusesAMimeappsListThatIsNoRegularFile) {
  // GIO would block reading it; the FIFO stays as it was.
  EXPECT_EQ(set_after_gio_looked({{"data/applications/org.example.Late.desktop", Plant::Kind::kFile, entry()},
                                  {"config/mimeapps.list", Plant::Kind::kFifo}},
                                 "org.example.Late"),
            "-10810 " + (dir_ / "config/mimeapps.list").native() + ": not a regular file");
  struct stat info {};
  ASSERT_EQ(::lstat((dir_ / "config/mimeapps.list").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// GIO reads every list of choices with a blocking open the first time it is asked anything: a FIFO at
// any of them, or anything else but a regular file, makes every call refuse at once, naming it; the
// FIFO is left as it is. Each case runs in a child with XDG folders of its own; a call that waits on
// the FIFO shows as no answer within the time-out (the child is then killed).
class GioListsOfChoices : public ::testing::Test {
 protected:
  enum class Kind { kFifo, kLinkToFifo, kFolder, kChoiceFile, kLinkToChoiceFile };
  static constexpr const char* kChoice = "[Default Applications]\nx-scheme-handler/mailto=org.example.Mail.desktop\n";

  // The answer of the probe to `line`, with `kind` planted at `planted` (below the test's folder)
  // before the probe starts.
  std::string answer_with(const std::string& planted, Kind kind, const std::string& line) {
    fs::remove_all(dir_.path());
    for (const char* folder : {"data/applications", "config", "dirs-a/applications", "dirs-b/applications",
                               "dirs-config", "no-modules", "home"}) {
      fs::create_directories(dir_ / folder);
    }
    quarn::testing::write_file(dir_ / "data/applications/org.example.Mail.desktop",
                               "[Desktop Entry]\nType=Application\nName=Mail\nExec=/bin/true %u\n"
                               // Not claiming mailto itself: it is the mailto handler only when a list chooses it.
                               "MimeType=x-scheme-handler/https;\n");
    const fs::path path = dir_ / planted;
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Kind::kFifo:
        if (::mkfifo(path.c_str(), 0600) != 0) return "no fifo";
        break;
      case Kind::kLinkToFifo:
        if (::mkfifo((dir_ / "fifo").c_str(), 0600) != 0) return "no fifo";
        fs::create_symlink(dir_ / "fifo", path);
        break;
      case Kind::kFolder:
        fs::create_directories(path);
        break;
      case Kind::kChoiceFile:
        quarn::testing::write_file(path, kChoice);
        break;
      case Kind::kLinkToChoiceFile:
        quarn::testing::write_file(dir_ / "choices", kChoice);
        fs::create_symlink(dir_ / "choices", path);
        break;
    }
    // GIO lower-cases the names and passes over one that could not be part of a file name.
    const auto env = probe_env(dir_.path(), "GNOME:bad/name:X-Cinnamon");
    auto started = quarn::testing::Subprocess::start({.argv = {QUARN_GIO_PROBE}, .env = env, .pipe_stdin = true});
    if (!started) return "cannot start: " + started.error();
    auto& probe = *started;
    UniqueFd input = probe.take_stdin();
    if (auto ready = probe.read_line(20s); !ready || *ready != "ready") {
      return "not ready: " + (ready ? *ready : ready.error());
    }
    if (!write_all_fd(input.get(), line + "\n")) return "cannot write to the probe";
    auto answer = probe.read_line(10s);
    if (!answer) return "no answer: " + answer.error();
    input.reset();
    auto outcome = probe.wait(20s);
    if (!outcome || !outcome->succeeded()) return *answer + "; probe: " + (outcome ? outcome->describe() : outcome.error());
    return *answer;
  }

  quarn::testing::TempDir dir_{"quarn-gio-lists"};
};

TEST_F(GioListsOfChoices, AnythingButARegularFileIsRefusedWithoutWaiting) {
  struct Place {
    const char* path;
    Kind kind = Kind::kFifo;
  };
  const Place places[] = {
      {"config/mimeapps.list"},
      {"config/mimeapps.list", Kind::kLinkToFifo},
      {"config/gnome-mimeapps.list"},
      {"dirs-config/x-cinnamon-mimeapps.list"},
      {"dirs-config/mimeapps.list"},
      {"data/applications/mimeapps.list", Kind::kFolder},
      {"data/applications/x-cinnamon-mimeapps.list"},
      {"dirs-a/applications/defaults.list"},
      {"dirs-b/applications/gnome-mimeapps.list"},
      {"dirs-b/applications/mimeinfo.cache"},
  };
  for (const auto& place : places) {
    const std::string refusal = "-10810 " + (dir_ / place.path).native() + ": not a regular file";
    for (const auto& [line, expected] : {std::pair<std::string, std::string>{"handler mailto", "error " + refusal},
                                         {"set mailto org.example.Mail", refusal},
                                         {"open https://example.org/", refusal}}) {
      SCOPED_TRACE(std::string(place.path) + ": " + line);
      EXPECT_EQ(answer_with(place.path, place.kind, line), expected);
      EXPECT_EQ(fs::symlink_status(dir_ / place.path).type(), place.kind == Kind::kFolder ? fs::file_type::directory
                                                              : place.kind == Kind::kFifo ? fs::file_type::fifo
                                                                                          : fs::file_type::symlink);
      EXPECT_FALSE(fs::exists(dir_ / "config/mimeapps.list.quarnhaven-tmp"));
    }
  }
}

// Regular lists, also through a link, are read as before: the mailto handler chosen in a system
// folder's list for the current desktop is found.
TEST_F(GioListsOfChoices, RegularListsAreRead) {
  EXPECT_EQ(answer_with("dirs-b/applications/gnome-mimeapps.list", Kind::kChoiceFile, "handler mailto"),
            "org.example.Mail");
  EXPECT_EQ(answer_with("config/mimeapps.list", Kind::kLinkToChoiceFile, "handler mailto"), "org.example.Mail");
  EXPECT_EQ(answer_with("config/mimeapps.list", Kind::kLinkToChoiceFile, "set mailto org.example.Mail"), "0");
}

}  // namespace
}  // namespace quarn::launch_services
