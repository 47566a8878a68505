// Files the program replaces or appends to survive a kill at any point: a writer process is killed
// with SIGKILL at random moments, many times, and after each kill every file is an old whole one or a
// new whole one, records.jsonl holds only whole lines, and the offline store opens with every row's
// blob in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "quarn/base/json.h"
#include "quarn/offline/record_store.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"

namespace fs = std::filesystem;

namespace quarn {
namespace {

using quarn::testing::IsOk;

constexpr int kRounds = 25;

// Starts the writer, waits for its first whole write, lets it run for a random moment, kills it.
void run_and_kill(const std::string& mode, const fs::path& dir, std::mt19937& rng) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::execl(QUARN_CRASH_WRITER, QUARN_CRASH_WRITER, mode.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  pollfd wait_ready{ready[0], POLLIN, 0};
  const bool started = ::poll(&wait_ready, 1, 30000) == 1;
  ::close(ready[0]);
  if (started) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Killed mid-write as intended, not ended on its own with an error.
  ASSERT_TRUE(WIFSIGNALED(status)) << mode << " writer ended by itself with status " << status;
  ASSERT_TRUE(started) << mode << " writer never completed a first write";
}

// Bytes the writer made for its n-th write: the number in the first eight, the length and every other
// byte following from it.
void expect_numbered_bytes(const std::string& bytes, const std::function<std::size_t(std::uint64_t)>& size_of,
                           const fs::path& where) {
  ASSERT_GE(bytes.size(), 8u) << where;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  ASSERT_EQ(bytes.size(), size_of(n)) << where << " of write " << n;
  const auto fill = static_cast<char>(n * 31 + 7);
  EXPECT_EQ(bytes.find_first_not_of(fill, 8), std::string::npos) << where << " of write " << n;
}

// A JSON value written by the writer: its padding must match its number exactly.
void expect_whole_value(const Json& value, const fs::path& where) {
  ASSERT_TRUE(value.is_object()) << where;
  const auto n = value.at("n").get<std::uint64_t>();
  const auto& pad = value.at("pad").get_ref<const std::string&>();
  EXPECT_EQ(pad, std::string(20000 + (n % 7) * 3000, static_cast<char>('a' + n % 26))) << where;
}

void kill_rounds(const std::string& mode, const fs::path& dir, const std::function<void()>& check) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_and_kill(mode, dir, rng);
    check();
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CrashConsistency, ReplacedJsonFileIsAlwaysWhole) {
  testing::TempDir tmp("quarn-crash");
  const auto file = tmp.path() / "peers.json";
  kill_rounds("json", tmp.path(), [&] {
    if (!fs::exists(file)) return;
    auto value = parse_json(testing::read_file(file));
    ASSERT_THAT(value, IsOk());
    expect_whole_value(*value, file);
  });
  EXPECT_TRUE(fs::exists(file));
}

// The log is appended in place, so a kill inside a write of several pages leaves that write's line cut
// short (the kernel stops a write between pages for a fatal signal); the next append starts on a line of
// its own and readers drop the cut line. What must hold: every whole line is a whole record, the whole
// records run in sequence, and none that was whole before a kill is ever lost.
TEST(CrashConsistency, RecordsLogKeepsEveryWholeRecordInSequence) {
  testing::TempDir tmp("quarn-crash");
  testing::write_file(tmp / "identity.json", R"({"genesis":"g","id":"vault"})");
  std::size_t longest = 0;
  kill_rounds("records", tmp.path(), [&] {
    const auto path = tmp / "records.jsonl";
    if (!fs::exists(path)) return;
    std::istringstream log(testing::read_file(path));
    std::string line;
    std::uint64_t expect = 1;
    while (std::getline(log, line)) {
      auto value = parse_json(line);
      if (!value.ok()) {
        // Only a cut record: the start of a line the writer wrote, no more (nothing, when the cut came
        // right after the newline that opens an append).
        EXPECT_TRUE(line.empty() || line.rfind(R"({")", 0) == 0)
            << "line after record " << expect - 1 << ": " << value.error();
        continue;
      }
      ASSERT_EQ(value->at("s").get<std::uint64_t>(), expect);
      ++expect;
    }
    EXPECT_GE(expect - 1, longest) << "records that were whole before a kill are gone";
    longest = expect - 1;
  });
  EXPECT_GT(longest, 0u);
}

TEST(CrashConsistency, OfflineStoreOpensWithEveryBlobInPlace) {
  testing::TempDir tmp("quarn-crash");
  int blob_rows_seen = 0;
  kill_rounds("offline", tmp.path(), [&] {
    if (!fs::exists(tmp / "cache.sqlite")) return;
    auto store = offline::open_store(tmp.path());
    ASSERT_THAT(store, IsOk());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((tmp / "cache.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT tbl, key, value IS NULL, length(value), bytes FROM records", -1, &rows, nullptr),
              SQLITE_OK);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
      const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
      const std::int64_t bytes = sqlite3_column_int64(rows, 4);
      if (sqlite3_column_int(rows, 2) != 0) {
        ++blob_rows_seen;
        const auto blob = offline::blob_path(*store, table, key);
        std::error_code ec;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(blob, ec)), bytes) << key << ": " << ec.message();
      } else {
        EXPECT_EQ(sqlite3_column_int64(rows, 3), bytes) << key;
      }
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
  });
  EXPECT_GT(blob_rows_seen, 0) << "no round left a value in a blob file";
}

TEST(CrashConsistency, BrowserManifestsAreAlwaysWhole) {
  testing::TempDir tmp("quarn-crash");
  const auto base = tmp / "Library" / "Application Support";
  fs::create_directories(base / "Chromium");
  fs::create_directories(base / "Firefox");
  int seen = 0;
  kill_rounds("manifests", tmp.path(), [&] {
    for (const auto& file : {base / "Chromium/NativeMessagingHosts", base / "Mozilla/NativeMessagingHosts"}) {
      if (!fs::is_directory(file)) continue;
      for (const auto& entry : fs::directory_iterator(file)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".")) continue;  // a temporary the kill left behind
        auto value = parse_json(testing::read_file(entry.path()));
        ASSERT_THAT(value, IsOk()) << entry.path() << ": " << value.error();
        EXPECT_TRUE(value->at("path").get<std::string>().ends_with("/quarnhaven"));
        ++seen;
      }
    }
  });
  EXPECT_GT(seen, 0);
}

TEST(CrashConsistency, AccountKeyFileIsAlwaysWholeAndPrivate) {
  testing::TempDir tmp("quarn-crash");
  const auto key = tmp / "offline" / "key";
  int seen = 0;
  kill_rounds("key", tmp / "offline", [&] {
    if (!fs::exists(key)) return;
    expect_numbered_bytes(testing::read_file(key), [](std::uint64_t n) { return 97 + n % 3 * 16; }, key);
    EXPECT_EQ(testing::mode_of(key), 0600u);
    ++seen;
  });
  EXPECT_GT(seen, 0);
}

// A killed export leaves no half-written file behind: the folder only ever holds the two finished
// files, each whole and with the mode a new file gets (0666 less the mask), kept on every replacement.
TEST(CrashConsistency, ExportAndBackupAreAlwaysWholeAndLeaveNoStrayFile) {
  testing::TempDir tmp("quarn-crash");
  const auto exported = tmp / "export.zip";
  const auto backup = tmp / "quarn-vault.quarnvault";
  const mode_t saved_mask = ::umask(027);  // the writer inherits it
  int seen = 0;
  kill_rounds("exports", tmp.path(), [&] {
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      EXPECT_TRUE(entry.path() == exported || entry.path() == backup) << "stray file " << entry.path();
    }
    if (fs::exists(exported)) {
      expect_numbered_bytes(testing::read_file(exported), [](std::uint64_t n) { return (3u << 20) + n % 5 * 70001; },
                            exported);
      EXPECT_EQ(testing::mode_of(exported), 0640u);
      ++seen;
    }
    if (fs::exists(backup)) {
      expect_numbered_bytes(testing::read_file(backup), [](std::uint64_t n) { return 200000 + n % 7 * 1000; }, backup);
      EXPECT_EQ(testing::mode_of(backup), 0640u);
    }
  });
  ::umask(saved_mask);
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(fs::exists(backup));
}

}  // namespace
}  // namespace quarn
