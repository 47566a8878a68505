#pragma once
// Fixtures of the offline store tests: a hand-moved clock, value patterns and direct SQL on a store.
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/offline/record_store.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::offline::testing {

namespace fs = std::filesystem;

// The shared helpers, under the names these tests use.
using quarn::testing::mode_of;
using quarn::testing::read_file;
using quarn::testing::ScopedEnv;
using quarn::testing::ScriptedFileOps;
using quarn::testing::TempDir;
using quarn::testing::write_file;
using Step = ScriptedFileOps::Step;

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<std::uint64_t> now{1'000'000};
  Clock clock() {
    return [this] { return now.load(); };
  }
};

Bytes pattern_bytes(std::size_t size, std::uint8_t seed = 7);

// How many of the paths end with suffix.
int count_ending_with(const std::vector<std::string>& paths, const std::string& suffix);

// What a test plants where one of the store's files should be: a FIFO without a reader, a FIFO a
// reader holds open, or a link to link_target.
enum class Plant { kFifo, kFifoWithReader, kLink };
// Replaces whatever is at path; answers the reader's descriptor for kFifoWithReader (keep it while
// the FIFO should have one).
UniqueFd plant(const fs::path& path, Plant how, const fs::path& link_target = "/dev/null");
// Its name in a case table: "fifo", "fifo with a reader", "link".
const char* plant_name(Plant how);

// Hands dir (made first) to uid 65534, open to all, as another user of the machine could have made it
// before the program did. Needs root.
void give_away(const fs::path& dir);

// Runs SQL on the store's own connection (fixtures only); fails the test on error.
void exec_sql(const RecordStore& store, const std::string& sql);
// First column of every row, as text ("NULL" for SQL NULL).
std::vector<std::string> query_column(const RecordStore& store, const std::string& sql);

}  // namespace quarn::offline::testing
