/*
 * Exercises saving a file from the dialog's answer to the finished file on disk, at two levels.
 * Some tests send the shell's own commands from a named window, others call the pending-file
 * functions directly so that they can choose the file's naming and the creation mask. At both
 * levels an export is opened, fed chunks through a buffer, then finished or discarded, and the
 * chosen path keeps its old content until the finish. Command tests queue a dialog answer before
 * opening, since a dialog with no answer queued counts as cancelled. Ids count up from 1 within a
 * shell, and the open export sits in a mutex-guarded table that some tests inspect directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/shell/exports.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"
#include "shell_app.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using quarn::testing::mode_of;
using quarn::testing::read_file;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using quarn::testing::write_file;

// Everything in `dir` but the names given: the temporary files an export leaves (or must not leave).
std::vector<std::string> leftovers(const fs::path& dir, std::vector<std::string> expected) {
  // Reports extra names, not missing ones: an expected file that has vanished goes unnoticed here,
  // so tests check the chosen file separately. Directory order is unspecified, so compare the
  // result with an empty list or by size.
  std::vector<std::string> extra;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

// Sets the file-creation mask for one test.
class ScopedUmask {
 public:
  // umask has no read-only form; it returns the previous mask while setting the new one, so this
  // one call both saves and sets. The mask belongs to the whole process, so other threads see the
  // change too.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  // A copy would restore the saved mask a second time, possibly over a mask set since.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// How many bytes of an open export have reached its (nameless) file.
std::uintmax_t written_size(ShellApp& shell, std::uint32_t id) {
  // Asks the descriptor because the file has no path to look up. Bytes still waiting in the
  // export's buffer are not counted, and an id that is not in the table makes at() throw.
  auto& exports = shell.app().state<Exports>();
  std::lock_guard lock(exports.mu);
  struct stat info {};
  EXPECT_EQ(::fstat(exports.table.at(id).fd(), &info), 0);
  return static_cast<std::uintmax_t>(info.st_size);
}

// The body is the raw chunk, so the export's id travels in a header instead of in JSON arguments.
// The label picks the calling window, which the command checks.
fw::InvokeResponse write_chunk(ShellApp& shell, std::uint32_t id, Bytes chunk, const std::string& label = "main") {
  return shell.h().call_bytes(label, "export_write", std::move(chunk), {{"x-export-id", std::to_string(id)}});
}

// An id is ASCII decimal digits after at most one plus sign, leading zeros allowed, and must fit
// 32 bits: 4294967295 passes, one more is refused rather than wrapped. Spaces, other trailing
// characters and digits of other scripts are refused, not trimmed or converted.
TEST(ExportId, HeaderValues) {
  struct Case {
    // Without a value the header is absent, which is a separate case from a header holding an
    // empty string; both give no id.
    std::optional<std::string> value;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {"7", 7u},
      {"+7", 7u},
      {"0", 0u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"\t7", std::nullopt},
      {"7.0", std::nullopt},
      {"++7", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"0x7", std::nullopt},
      {std::string("7\x01", 2), std::nullopt},
      {"\xd9\xa7", std::nullopt},  // a digit, but not an ASCII one
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    EXPECT_EQ(parse_export_id(c.value), c.id);
  }
}

// Just the last component of the page's name is proposed, so a page cannot steer the dialog into
// another folder. A trailing slash is dropped first ("exports/" gives "exports"), while dot names,
// empty names and invalid UTF-8 fall back to the default.
TEST(ExportFileName, ProposedNames) {
  struct Case {
    std::string name;
    std::string proposed;
  };
  const Case cases[] = {
      {"mail.zip", "mail.zip"},
      {"a/b/mail.zip", "mail.zip"},
      {"/abs/mail.zip", "mail.zip"},
      {"exports/", "exports"},
      {"", kDefaultExportName},
      {".", kDefaultExportName},
      {"..", kDefaultExportName},
      {"a/..", kDefaultExportName},
      {"/", kDefaultExportName},
      {"bad\xff.zip", kDefaultExportName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proposed_file_name(c.name, kDefaultExportName), c.proposed);
  }
}

TEST(ExportDialog, TitlesFiltersAndTheDownloadsFolder) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // No Downloads folder: the dialog starts where it would.
  const Paths paths = Paths::under_home(home.path());
  EXPECT_EQ(save_dialog_options(SaveKind::kExport, "main", "", paths).directory, std::nullopt);
  // Created after the paths were built, so the next call must look for the folder at the time the
  // dialog is prepared, not remember its earlier absence.
  fs::create_directory(home / "Downloads");
  auto options = save_dialog_options(SaveKind::kExport, "main", "x/all.zip", paths);
  EXPECT_EQ(options.parent_label, "main");
  EXPECT_EQ(options.title, "Export everything");
  EXPECT_EQ(options.file_name, "all.zip");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "Zip archive");
  EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"zip"});
  EXPECT_EQ(options.directory, home / "Downloads");
  // The name ".." has no usable file name, so the backup's own default is expected below, not the
  // export's.
  auto backup = save_dialog_options(SaveKind::kVaultBackup, "vault", "..", paths);
  // Without a home there is no folder to start in.
  EXPECT_EQ(save_dialog_options(SaveKind::kExport, "main", "", Paths{}).directory, std::nullopt);
  EXPECT_EQ(backup.title, "Save vault backup");
  EXPECT_EQ(backup.file_name, kDefaultBackupName);
  EXPECT_EQ(backup.filters[0].name, "Quarn Vault backup");
  EXPECT_EQ(backup.filters[0].extensions, std::vector<std::string>{"quarnvault"});
}

// A real archive streamed in uneven chunks (straight-through, buffered and boundary sizes) replaces
// the user's file only when it is closed, keeps that file's mode, and passes unzip's check. While it
// is written, the folder shows nothing but the user's old file.
TEST(Export, ZipStreamedInUnevenChunksReplacesTheChosenFileOnlyWhenComplete) {
  TempDir dir;
  const fs::path source = dir / "source.bin";
  const fs::path archive = dir / "made.zip";
  {
    std::mt19937 random(15);
    // Longer than three buffers, so the chunk sizes below are all used before the data runs out.
    // The fixed seed keeps the content the same from run to run.
    std::string noise(3 * kExportBufferSize + 12345, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    write_file(source, noise);
  }
  auto make = quarn::testing::PythonPeer::script(
      "import zipfile; z = zipfile.ZipFile('made.zip', 'w'); z.write('source.bin'); "
      "z.writestr('note.txt', 'hello ' * 1000); z.close()");
  make.cwd = dir.path();
  ASSERT_THAT(quarn::testing::Subprocess::run(std::move(make), std::chrono::seconds(60)), quarn::testing::Succeeded());
  const std::string zip = read_file(archive);
  ASSERT_GT(zip.size(), 3 * kExportBufferSize);

  const fs::path out_dir = dir / "out";
  fs::create_directory(out_dir);
  const fs::path chosen = out_dir / "export.zip";
  // Mode 0640, set next, differs from the 0644 that a new file gets under the common mask 022, so
  // a kept mode can be told from a default one.
  write_file(chosen, "the user's earlier export");
  ::chmod(chosen.c_str(), 0640);

  ShellApp shell;
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(chosen));
  ASSERT_EQ(shell.call("export_open", {{"name", "export.zip"}}), json("1"));

  // The first six sizes add up to three buffers and 13 bytes. The archive stores its contents
  // uncompressed, 12345 noise bytes beyond three buffers plus a 6000-byte note and the headers, so
  // the seventh chunk is cut short by the end of the data.
  const std::size_t sizes[] = {1, 7, kExportBufferSize - 1, kExportBufferSize, 3, kExportBufferSize + 3, 65536};
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < zip.size(); ++i) {
    std::size_t n = std::min(sizes[i % std::size(sizes)], zip.size() - offset);
    ASSERT_EQ(write_chunk(shell, 1, Bytes(zip.begin() + offset, zip.begin() + offset + n)), json("null"));
    offset += n;
    // Until it is closed, the chosen file is the user's old one.
    ASSERT_EQ(read_file(chosen), "the user's earlier export");
    // Holds because the pending file has no directory entry; a named temporary file would be
    // listed here.
    ASSERT_EQ(leftovers(out_dir, {"export.zip"}), std::vector<std::string>{});
  }
  // Written and buffered bytes together must equal what was sent, which catches a chunk lost or
  // doubled on the way before closing flushes the rest.
  EXPECT_EQ(written_size(shell, 1) + shell.app().state<Exports>().table.at(1).buffer().size(), zip.size());
  EXPECT_EQ(shell.call("export_close", {{"id", 1}, {"ok", true}}), json("null"));
  EXPECT_EQ(read_file(chosen), zip);
  EXPECT_EQ(mode_of(chosen), 0640u);
  EXPECT_TRUE(leftovers(out_dir, {"export.zip"}).empty());
  // With -t unzip checks each entry's CRC without extracting, so this tests the archive as a
  // reader would see it, beyond the byte comparison above.
  EXPECT_THAT(quarn::testing::Subprocess::run({.argv = {"unzip", "-tq", chosen.string()}}, std::chrono::seconds(60)),
              quarn::testing::Succeeded());
  // The export is gone from the table.
  EXPECT_EQ(shell.call("export_close", {{"id", 1}, {"ok", true}}), error("no such export"));
}

// Pins the threshold from both sides: a chunk below the buffer's size waits in memory, one of
// exactly that size is written at once. The file's size on disk shows which path was taken.
TEST(Export, ExactlyOneBufferGoesStraightToTheFileOneByteLessIsBuffered) {
  TempDir dir;
  ShellApp shell;
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(dir / "a.zip"));
  ASSERT_EQ(shell.call("export_open", {{"name", "a.zip"}}), json("1"));
  ASSERT_EQ(write_chunk(shell, 1, Bytes(kExportBufferSize - 1, 1)), json("null"));
  EXPECT_EQ(written_size(shell, 1), 0u);
  // The buffer goes out first, then the whole chunk.
  ASSERT_EQ(write_chunk(shell, 1, Bytes(kExportBufferSize, 2)), json("null"));
  // One buffer less a byte, plus one whole buffer: both chunks are on disk and nothing waits in
  // memory. Writing the second chunk ahead of the buffered one would put the bytes out of order.
  EXPECT_EQ(written_size(shell, 1), 2 * kExportBufferSize - 1);
  ASSERT_EQ(shell.call("export_close", {{"id", 1}, {"ok", false}}), json("null"));

  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(dir / "b.zip"));
  // The id moves on although the first export is closed, so a late call with the old id cannot
  // reach the new file.
  ASSERT_EQ(shell.call("export_open", {{"name", "b.zip"}}), json("2"));
  ASSERT_EQ(write_chunk(shell, 2, Bytes(kExportBufferSize, 3)), json("null"));
  EXPECT_EQ(written_size(shell, 2), kExportBufferSize);
  ASSERT_EQ(shell.call("export_close", {{"id", 2}, {"ok", true}}), json("null"));
  EXPECT_EQ(fs::file_size(dir / "b.zip"), kExportBufferSize);
}

TEST(Export, CancelledOrAbandonedExportsLeaveTheChosenFileAlone) {
  TempDir dir;
  const fs::path chosen = dir / "keep.zip";
  write_file(chosen, "keep me");
  ShellApp shell;
  // A cancelled dialog takes no id.
  EXPECT_EQ(shell.call("export_open", {{"name", "keep.zip"}}), json("null"));
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(chosen));
  // Id 1 here shows that the cancelled dialog before it used none up.
  ASSERT_EQ(shell.call("export_open", {{"name", "keep.zip"}}), json("1"));
  // Two buffers' worth goes to disk, so the export abandoned below has a real partial file to get
  // rid of.
  ASSERT_EQ(write_chunk(shell, 1, Bytes(2 * kExportBufferSize, 'x')), json("null"));
  // A second export abandons the first: its partial file goes, the user's file stays.
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(dir / "other.zip"));
  ASSERT_EQ(shell.call("export_open", {{"name", "other.zip"}}), json("2"));
  EXPECT_EQ(read_file(chosen), "keep me");
  // The first export left the table when the second opened, so its id is dead even though nobody
  // closed it.
  EXPECT_EQ(write_chunk(shell, 1, Bytes{1}), error("no such export"));
  // Closed with ok false: nothing new on disk.
  ASSERT_EQ(write_chunk(shell, 2, Bytes{1, 2, 3}), json("null"));
  EXPECT_EQ(shell.call("export_close", {{"id", 2}, {"ok", false}}), json("null"));
  EXPECT_FALSE(fs::exists(dir / "other.zip"));
  EXPECT_EQ(leftovers(dir.path(), {"keep.zip"}), std::vector<std::string>{});
  // Closing removes the entry whatever the value of ok, so a second close finds nothing.
  EXPECT_EQ(shell.call("export_close", {{"id", 2}, {"ok", false}}), error("no such export"));
  // An export that received nothing, closed with ok true, leaves an empty file.
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(dir / "empty.zip"));
  // The empty name affects just the proposal, checked below; the file goes to the path that the
  // dialog answered.
  ASSERT_EQ(shell.call("export_open", {{"name", ""}}), json("3"));
  EXPECT_EQ(shell.call("export_close", {{"id", 3}, {"ok", true}}), json("null"));
  EXPECT_EQ(read_file(dir / "empty.zip"), "");
  EXPECT_EQ(shell.backend().save_dialogs().back().file_name, kDefaultExportName);
}

// A chunk that failed to reach the disk makes the archive corrupt: closing it as finished is an
// error and deletes the partial file, even when the disk has recovered by then.
TEST(Export, AFailedWriteMarksTheExportFailed) {
  TempDir dir;
  const fs::path chosen = dir / "full.zip";
  write_file(chosen, "older export");
  ShellApp shell;
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(chosen));
  ASSERT_EQ(shell.call("export_open", {{"name", "full.zip"}}), json("1"));
  // Fewer bytes than a buffer, so they are still in memory when the disk is made to fail.
  ASSERT_EQ(write_chunk(shell, 1, Bytes(100, 1)), json("null"));

  // The export's descriptor number is borrowed, not owned: dup2 below swaps what it refers to
  // while the export goes on using the same number.
  int export_fd = -1;
  {
    auto& exports = shell.app().state<Exports>();
    std::lock_guard lock(exports.mu);
    export_fd = exports.table.at(1).fd();
  }
  // Keeps the pending file alive during the swap. It has no name, so once dup2 replaces the
  // export's descriptor this duplicate is what stops the system from freeing it.
  UniqueFd saved(::dup(export_fd));
  // Writes to this device fail with ENOSPC, which imitates a full disk without filling one.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(saved && full);
  ASSERT_GE(::dup2(full.get(), export_fd), 0);
  // The chunk must be at least a buffer long to force a write; a small one would be buffered and
  // answered with success.
  EXPECT_EQ(write_chunk(shell, 1, Bytes(2 * kExportBufferSize, 2)), error(os_error_text(ENOSPC)));
  // The disk recovers; the export stays open and later writes work, but the archive lacks a chunk.
  ASSERT_GE(::dup2(saved.get(), export_fd), 0);
  EXPECT_EQ(write_chunk(shell, 1, Bytes(10, 3)), json("null"));
  // The close reports the remembered first error, not the state of the disk now. Judging by the
  // latest write alone would put an archive with a gap in place of the user's older export.
  EXPECT_EQ(shell.call("export_close", {{"id", 1}, {"ok", true}}),
            error("the export was not written completely: " + os_error_text(ENOSPC)));
  EXPECT_EQ(read_file(chosen), "older export");
  EXPECT_TRUE(leftovers(dir.path(), {"full.zip"}).empty());
}

TEST(Export, OnlyTheMainWindowExportsAndOnlyTheVaultSavesItsBackup) {
  ShellApp shell;
  ASSERT_THAT(shell.app().window_builder("vault", "vault/").build(), IsOk());
  EXPECT_EQ(shell.call("export_open", {{"name", "a"}}, "vault"), error("only the main window exports"));
  // No export is open, so an id lookup would answer "no such export"; this text shows that the
  // window is checked first.
  EXPECT_EQ(write_chunk(shell, 1, Bytes{1}, "vault"), error("only the main window exports"));
  EXPECT_EQ(shell.call("export_close", {{"id", 1}, {"ok", true}}, "vault"), error("only the main window exports"));
  EXPECT_EQ(shell.call("save_vault_backup", {{"name", "v"}, {"contents", "c"}}, "main"),
            error("only the vault window saves its backup"));
  // Refusal comes before any dialog, so a window without the right cannot even make one appear.
  EXPECT_TRUE(shell.backend().save_dialogs().empty());
}

TEST(Export, WriteRefusals) {
  ShellApp shell;
  EXPECT_EQ(shell.h().call_bytes("main", "export_write", Bytes{1}), error("no export named"));
  for (const char* value : {"-7", " 7", "7.0", "4294967296", ""}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(shell.h().call_bytes("main", "export_write", Bytes{1}, {{"x-export-id", value}}), error("no export named"));
  }
  // Two different errors: "no export named" means the header is missing or does not parse, whereas
  // "+7" parses to 7 and merely finds no open export.
  EXPECT_EQ(shell.h().call_bytes("main", "export_write", Bytes{1}, {{"x-export-id", "+7"}}), error("no such export"));
  EXPECT_EQ(shell.call("export_write", {{"x", 1}}), error("no export named"));
}

TEST(VaultBackup, WritesTheTextKeepingTheReplacedFilesModeAndAnswersTheFileName) {
  TempDir dir;
  const fs::path chosen = dir / "quarn-vault.quarnvault";
  write_file(chosen, "old backup");
  ::chmod(chosen.c_str(), 0604);
  ShellApp shell;
  ASSERT_THAT(shell.app().window_builder("vault", "vault/").build(), IsOk());
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(chosen));
  // The page proposes "x/y", which the dialog shows as "y", but the answer names the file the user
  // chose. The contents hold a two-byte UTF-8 character that must reach the disk unchanged.
  EXPECT_EQ(shell.call("save_vault_backup", {{"name", "x/y"}, {"contents", "{\"v\":1} \xc3\xa9"}}, "vault"),
            json("\"quarn-vault.quarnvault\""));
  EXPECT_EQ(read_file(chosen), "{\"v\":1} \xc3\xa9");
  EXPECT_EQ(mode_of(chosen), 0604u);
  EXPECT_TRUE(leftovers(dir.path(), {"quarn-vault.quarnvault"}).empty());
  EXPECT_EQ(shell.backend().save_dialogs().back().file_name, "y");
  EXPECT_EQ(shell.backend().save_dialogs().back().parent_label, "vault");
  // Cancelled: null, nothing written.
  EXPECT_EQ(shell.call("save_vault_backup", {{"name", ""}, {"contents", "new"}}, "vault"), json("null"));
  EXPECT_EQ(read_file(chosen), "{\"v\":1} \xc3\xa9");
  // A folder that cannot take the file: the system's error, no leftovers.
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(dir / "missing" / "b.quarnvault"));
  // The folder is not created on the user's behalf; the missing parent comes back as ENOENT's
  // text.
  EXPECT_EQ(shell.call("save_vault_backup", {{"name", "b"}, {"contents", "c"}}, "vault"),
            error(os_error_text(ENOENT)));
}

TEST(ExportFile, CreationMaskIsReadWithoutChangingIt) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    EXPECT_EQ(file_creation_mask(), mask);
    // Setting the same mask again returns the one in force, so this fails if file_creation_mask
    // left another value behind.
    EXPECT_EQ(::umask(mask), mask);
  }
}

// The finished export and the backup get the mode of the file they replace, or 0666 less the mask
// when there was none; through an unnamed file and through the named fallback alike. Until it is
// finished, only the fallback shows in the folder, and nothing is left beside the result.
TEST(ExportFile, ModeOfTheFinishedFile) {
  struct Case {
    std::optional<mode_t> existing;
    mode_t mask;
    mode_t expected;
  };
  // With no file to replace, 0666 less mask 022 gives 0644. With one, the mask must not count: an
  // existing 0666 stays 0666 under 077, and 0600 is not widened under mask 0.
  const Case cases[] = {
      {std::nullopt, 022, 0644}, {std::nullopt, 077, 0600}, {std::nullopt, 002, 0664}, {std::nullopt, 0, 0666},
      {0640, 022, 0640},         {0600, 0, 0600},           {0666, 077, 0666},         {0604, 027, 0604},
  };
  for (PendingName naming : {PendingName::kUnnamedIfSupported, PendingName::kNamed}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "named " << (naming == PendingName::kNamed) << " existing "
                                        << (c.existing ? *c.existing : 0) << " mask " << c.mask);
      TempDir dir;
      const fs::path target = dir / "export.zip";
      if (c.existing) {
        write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
      }
      // In force for the creation, the finish and the backup alike. Being declared after the
      // folder, it is undone before the folder is removed.
      ScopedUmask scoped(c.mask);
      auto pending = create_pending_file(target, naming);
      ASSERT_THAT(pending, IsOk());
      // An empty path is how a pending file says that it has no name. The unnamed case needs a
      // temporary folder whose file system supports such files.
      EXPECT_EQ(pending->path.empty(), naming != PendingName::kNamed);
      EXPECT_EQ(leftovers(dir.path(), {"export.zip"}).size(), naming == PendingName::kNamed ? 1u : 0u);
      OpenExport entry(std::move(pending->fd), pending->path, target);
      // Longer than a buffer, so data has gone to disk by the time the old file is checked for
      // being untouched.
      const Bytes bytes(kExportBufferSize + 5, 7);
      ASSERT_THAT(append_to_export(entry, bytes), IsOk());
      if (c.existing) {
        EXPECT_EQ(read_file(target), "old");
      }
      ASSERT_THAT(finish_export(entry), IsOk());
      EXPECT_EQ(read_file(target), std::string(bytes.begin(), bytes.end()));
      EXPECT_EQ(mode_of(target), c.expected);
      EXPECT_EQ(leftovers(dir.path(), {"export.zip"}), std::vector<std::string>{});

      const fs::path backup = dir / "b.quarnvault";
      if (c.existing) {
        write_file(backup, "old");
        ASSERT_EQ(::chmod(backup.c_str(), *c.existing), 0);
      }
      ASSERT_THAT(write_backup_file(backup, "text"), IsOk());
      EXPECT_EQ(read_file(backup), "text");
      EXPECT_EQ(mode_of(backup), c.expected);
    }
  }
}

// A discarded export leaves neither a file nor a name, whichever kind of pending file it had.
TEST(ExportFile, DiscardedPendingFilesLeaveNothing) {
  for (PendingName naming : {PendingName::kUnnamedIfSupported, PendingName::kNamed}) {
    TempDir dir;
    write_file(dir / "export.zip", "old");
    auto pending = create_pending_file(dir / "export.zip", naming);
    ASSERT_THAT(pending, IsOk());
    OpenExport entry(std::move(pending->fd), pending->path, dir / "export.zip");
    // Enough to put data on disk; the named variant then has a file that discarding must unlink,
    // while the unnamed one goes away with its descriptor.
    ASSERT_THAT(append_to_export(entry, Bytes(2 * kExportBufferSize, 1)), IsOk());
    discard_export(entry);
    EXPECT_EQ(leftovers(dir.path(), {"export.zip"}), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir / "export.zip"), "old");
  }
}

// A chosen path that cannot be a file fails at once with the system's text and takes no id; a link
// at the chosen name is replaced, never written through.
TEST(Export, AChosenPathThatCannotBeAFileFailsAtOpenAndTakesNoId) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "file.txt", "a file");
  struct Case {
    fs::path chosen;
    int err;
  };
  // A folder as the target must be caught at opening; otherwise the failure would surface at the
  // final replacement, after the whole export had been streamed.
  const Case cases[] = {
      {dir / "folder", EISDIR},
      {dir / "missing" / "a.zip", ENOENT},
      {dir / "file.txt" / "a.zip", ENOTDIR},
  };
  ShellApp shell;
  ASSERT_THAT(shell.app().window_builder("vault", "vault/").build(), IsOk());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    shell.backend().queue_save_dialog_answer(std::optional<fs::path>(c.chosen));
    EXPECT_EQ(shell.call("export_open", {{"name", "a.zip"}}), error(os_error_text(c.err)));
    // An answer serves one dialog, so the same path is queued again for the backup command.
    shell.backend().queue_save_dialog_answer(std::optional<fs::path>(c.chosen));
    EXPECT_EQ(shell.call("save_vault_backup", {{"name", "b"}, {"contents", "c"}}, "vault"),
              error(os_error_text(c.err)));
  }
  EXPECT_EQ(leftovers(dir.path(), {"folder", "file.txt"}), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir / "folder"));

  const fs::path elsewhere = dir / "folder" / "elsewhere.zip";
  // The link dangles on purpose: following it would create elsewhere.zip inside the folder, which
  // the last check would find.
  fs::create_symlink(elsewhere, dir / "link.zip");
  shell.backend().queue_save_dialog_answer(std::optional<fs::path>(dir / "link.zip"));
  // Still id 1 after the failed openings above, so none of them took a number.
  ASSERT_EQ(shell.call("export_open", {{"name", "link.zip"}}), json("1"));
  ASSERT_EQ(write_chunk(shell, 1, Bytes{1, 2, 3}), json("null"));
  EXPECT_EQ(shell.call("export_close", {{"id", 1}, {"ok", true}}), json("null"));
  EXPECT_FALSE(fs::is_symlink(dir / "link.zip"));
  EXPECT_EQ(read_file(dir / "link.zip"), "\x01\x02\x03");
  // symlink_status looks at the name itself without following links, so a link left at that path
  // would count as existing too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
}

// Quitting with an export open deletes the half-written file and leaves the one the user chose.
TEST(Export, QuittingMidExportKeepsTheChosenFile) {
  TempDir dir;
  const fs::path chosen = dir / "export.zip";
  write_file(chosen, "previous export");
  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_started());
  shell.headless().queue_save_dialog_answer(std::optional<fs::path>(chosen));
  // The export is left open deliberately, with no close call, so the cleanup checked below has to
  // come from the shell's shutdown.
  ASSERT_EQ(shell.call("main", "export_open", {{"name", "export.zip"}}), json("1"));
  EXPECT_EQ(shell.stop(), 0);
  EXPECT_EQ(leftovers(dir.path(), {"export.zip"}), std::vector<std::string>{});
  EXPECT_EQ(read_file(chosen), "previous export");
}

}  // namespace
}  // namespace quarn::shell::testing
