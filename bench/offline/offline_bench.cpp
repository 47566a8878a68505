// Record store throughput beside the same statements on a bare SQLite connection with the same settings
// (WAL, synchronous NORMAL, the same schema, row shapes and touched values of the same width). Two raw
// rows: statements prepared on every call, as the store must, and prepared once, as a careful user of
// SQLite would. The three take turns in slices of the same work; figures are medians over the slices
// (speed ratios: store op/s over raw op/s). Prints figures; asserts nothing.
// Usage: offline_bench [records] [scratch folder]. `records` is the count of 64-byte values (default
// 5000; larger values get fewer; "+blob": in a store whose blobs folder exists); the scaling rows put
// and get 100-byte values in stores of 1k, 10k and 100k records, or only `records` when it is given.
#include <sqlite3.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/offline/store_ops.h"
#include "quarn/offline/record_store.h"

namespace fs = std::filesystem;
using quarn::Bytes;
using namespace quarn::offline;

namespace {

constexpr const char* kWriteSql =
    "INSERT OR REPLACE INTO records (tbl, key, value, bytes, pinned, touched)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kReadSql = "SELECT value, bytes FROM records WHERE tbl = ?1 AND key = ?2";
constexpr const char* kTouchSql = "UPDATE records SET touched = ?3 WHERE tbl = ?1 AND key = ?2";
constexpr const char* kCandidatesSql =
    "SELECT tbl, key, bytes, touched FROM records\n"
    "                 WHERE pinned = 0 AND tbl NOT IN (?1, ?2)\n"
    "                 ORDER BY touched, tbl, key";
constexpr const char* kUsageSql = "SELECT tbl, SUM(bytes) FROM records GROUP BY tbl";
constexpr const char* kDeleteSql = "DELETE FROM records WHERE tbl = ?1 AND key = ?2";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "offline_bench: %s\n", what.c_str());
  std::exit(1);
}

// The store's statements on a connection of its own. `once`: each statement is prepared the first time
// and reset after use; otherwise prepared and finalized on every call, as the store does.
class RawStore {
 public:
  RawStore(const fs::path& dir, bool once) : once_(once) {
    fs::create_directories(dir);
    const auto path = dir / "cache.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                            SQLITE_OPEN_EXRESCODE,
                        nullptr) != SQLITE_OK) {
      die("raw open");
    }
    sqlite3_busy_timeout(db_, 5000);
    for (const char* sql : {"PRAGMA journal_mode='WAL'", "PRAGMA synchronous='NORMAL'", kSchemaSql}) {
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    }
  }
  ~RawStore() {
    for (auto* s : cache_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  sqlite3* db() const { return db_; }

  void put(const std::string& key, const Bytes& value, std::int64_t touched) {
    Use s(*this, kPut, kWriteSql);
    sqlite3_bind_text64(s, 1, "t", 1, SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_text64(s, 2, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_blob64(s, 3, value.data(), value.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(value.size()));
    sqlite3_bind_int64(s, 5, 0);
    sqlite3_bind_int64(s, 6, touched);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db_));
  }

  // Reads the value into a buffer of its own, touches the row and answers the value, as the store does.
  Bytes get(const std::string& key, std::int64_t touched) {
    Bytes value;
    {
      Use s(*this, kGet, kReadSql);
      sqlite3_bind_text64(s, 1, "t", 1, SQLITE_TRANSIENT, SQLITE_UTF8);
      sqlite3_bind_text64(s, 2, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      if (sqlite3_step(s) == SQLITE_ROW) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
        value.assign(p, p + sqlite3_column_bytes(s, 0));
      }
    }
    Use s(*this, kTouch, kTouchSql);
    sqlite3_bind_text64(s, 1, "t", 1, SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_text64(s, 2, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(s, 3, touched);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    return value;
  }

  std::size_t evict(std::uint64_t cap) {
    struct Candidate {
      std::string tbl, key;
      std::int64_t bytes;
    };
    std::vector<Candidate> list;
    {
      Use s(*this, kCandidates, kCandidatesSql);
      sqlite3_bind_text(s, 1, "tree", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, "outbox", -1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) {
        list.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sqlite3_column_int64(s, 2)});
      }
    }
    std::uint64_t total = 0;
    {
      Use s(*this, kUsage, kUsageSql);
      while (sqlite3_step(s) == SQLITE_ROW) total += static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    }
    std::size_t evicted = 0;
    for (const auto& c : list) {
      if (total <= cap) break;
      Use s(*this, kDelete, kDeleteSql);
      sqlite3_bind_text(s, 1, c.tbl.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, c.key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db_));
      total -= static_cast<std::uint64_t>(c.bytes);
      ++evicted;
    }
    return evicted;
  }

 private:
  enum Slot { kPut, kGet, kTouch, kCandidates, kUsage, kDelete, kSlots };

  // One use of a statement: prepared (or taken from the cache), then finalized (or reset).
  class Use {
   public:
    Use(RawStore& raw, Slot slot, const char* sql) : raw_(raw), slot_(slot) {
      stmt_ = raw.once_ ? raw.cache_[slot] : nullptr;
      if (stmt_ == nullptr && sqlite3_prepare_v2(raw.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        die(sqlite3_errmsg(raw.db_));
      }
    }
    ~Use() {
      if (raw_.once_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        raw_.cache_[slot_] = stmt_;
      } else {
        sqlite3_finalize(stmt_);
      }
    }
    operator sqlite3_stmt*() const { return stmt_; }

   private:
    RawStore& raw_;
    Slot slot_;
    sqlite3_stmt* stmt_ = nullptr;
  };

  bool once_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* cache_[kSlots] = {};
};

struct Timing {
  double store = 0, per_call = 0, once = 0;  // seconds per operation
  double vs_call = 0, vs_once = 0;           // speed ratios, store over raw
};

void header() {
  std::printf("%-28s %12s %14s %14s %10s %10s\n", "operation", "store op/s", "raw per-call", "raw once",
              "vs call", "vs once");
}

void row(const std::string& what, const Timing& t) {
  std::printf("%-28s %12.0f %14.0f %14.0f %9.2fx %9.2fx\n", what.c_str(), 1 / t.store, 1 / t.per_call, 1 / t.once,
              t.vs_call, t.vs_once);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string key_of(int i) { return "k" + std::to_string(i); }

// The three sides run the same work in slices, taking turns in a rotating order, so that a burst of
// load from elsewhere on the machine lands on all of them alike. Figures are medians over the slices:
// seconds per operation of each side, and the per-slice ratios.
class Interleaved {
 public:
  // run(side, first, end) does operations [first, end) on side 0 (store), 1 (raw per call) or 2 (raw once).
  template <class Run>
  void add(int count, int slices, bool sync_first, Run run) {
    slices = std::max(1, std::min(slices, count));
    for (int j = 0; j < slices; ++j) {
      const int first = static_cast<int>(static_cast<long long>(count) * j / slices);
      const int end = static_cast<int>(static_cast<long long>(count) * (j + 1) / slices);
      if (end == first) continue;
      double t[3];
      for (int k = 0; k < 3; ++k) {
        const int side = (j + k) % 3;
        // No side pays for the writeback of another's writes.
        if (sync_first) ::sync();
        auto t0 = std::chrono::steady_clock::now();
        run(side, first, end);
        t[side] = seconds_since(t0) / (end - first);
      }
      for (int side = 0; side < 3; ++side) per_op_[side].push_back(t[side]);
      vs_call_.push_back(t[1] / t[0]);
      vs_once_.push_back(t[2] / t[0]);
    }
  }
  Timing timing() const {
    return {median(per_op_[0]), median(per_op_[1]), median(per_op_[2]), median(vs_call_), median(vs_once_)};
  }

 private:
  std::vector<double> per_op_[3];
  std::vector<double> vs_call_, vs_once_;
};

constexpr int kSlices = 8;
constexpr int kReadRounds = 3;

// Puts then gets `count` values of `bytes` each, on a fresh store and on the two raw connections.
// with_blob: the store holds one value too large for its row first, so its blobs folder exists.
void put_get(const fs::path& root, const std::string& name, std::size_t bytes, int count, bool with_blob = false) {
  const fs::path base = root / (name + "-" + std::to_string(count) + (with_blob ? "-blob" : ""));
  auto store = open_store(base / "store");
  if (!store) die(store.error());
  if (with_blob) {
    if (auto st = store_put(*store, "big", "one", Bytes(kMaxInlineBytes + 1, 1), false); !st) die(st.error());
  }
  RawStore per_call(base / "raw-call", false);
  RawStore once(base / "raw-once", true);
  RawStore* raws[] = {nullptr, &per_call, &once};
  const Bytes value(bytes, 0xa5);
  // Raw touched values have the store's width: milliseconds since the epoch.
  const auto touched = static_cast<std::int64_t>(now_ms());

  Interleaved put;
  put.add(count, kSlices, true, [&](int side, int first, int end) {
    for (int i = first; i < end; ++i) {
      if (side == 0) {
        if (auto st = store_put(*store, "t", key_of(i), value, false); !st) die(st.error());
      } else {
        raws[side]->put(key_of(i), value, touched + i);
      }
    }
  });

  ::sync();
  Interleaved get;
  std::size_t got[3] = {0, 0, 0};
  for (int round = 0; round < kReadRounds; ++round) {
    get.add(count, kSlices, false, [&](int side, int first, int end) {
      for (int i = first; i < end; ++i) {
        if (side == 0) {
          auto v = store_get(*store, "t", key_of(i));
          if (!v || !v->has_value()) die("store get");
          got[0] += (*v)->size();
        } else {
          got[side] += raws[side]->get(key_of(i), touched + (round + 1) * count + i).size();
        }
      }
    });
  }
  if (got[1] != got[0] || got[2] != got[0]) die("raw and store reads differ");
  const std::string suffix = " x" + std::to_string(count) + (with_blob ? " +blob" : "");
  row("put " + name + suffix, put.timing());
  row("get " + name + suffix, get.timing());
}

void fill(sqlite3* db, int count, std::size_t size) {
  const Bytes value(size, 0x5a);
  const auto touched = static_cast<std::int64_t>(now_ms());
  sqlite3_stmt* s = nullptr;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(db, kWriteSql, -1, &s, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string key = key_of(i);
    sqlite3_bind_text(s, 1, "t", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob64(s, 3, value.data(), value.size(), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(size));
    sqlite3_bind_int64(s, 5, 0);
    sqlite3_bind_int64(s, 6, touched + i);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Eviction of half of `records` records of 100 bytes by budget.
void evict(const fs::path& root, int records) {
  const fs::path base = root / "evict";
  {
    auto store = open_store(base / "store");
    if (!store) die(store.error());
    RawStore fill_store(base / "store", false);
    fill(fill_store.db(), records, 100);
  }
  RawStore per_call(base / "raw-call", false);
  RawStore once(base / "raw-once", true);
  fill(per_call.db(), records, 100);
  fill(once.db(), records, 100);

  auto store = open_store(base / "store");
  if (!store) die(store.error());
  const std::uint64_t cap = static_cast<std::uint64_t>(records) / 2 * 100;
  ::sync();
  Timing t;
  auto t0 = std::chrono::steady_clock::now();
  auto evicted = store_evict(*store, cap, UINT64_MAX);
  if (!evicted || evicted->empty()) die(evicted ? "nothing evicted" : evicted.error());
  const auto n = static_cast<double>(evicted->size());
  t.store = seconds_since(t0) / n;
  for (auto [raw, out] : {std::pair{&per_call, &t.per_call}, std::pair{&once, &t.once}}) {
    ::sync();
    t0 = std::chrono::steady_clock::now();
    const std::size_t done = raw->evict(cap);
    *out = seconds_since(t0) / n;
    if (done != evicted->size()) die("raw and store evictions differ");
  }
  t.vs_call = t.per_call / t.store;
  t.vs_once = t.once / t.store;
  // One pass each: an eviction cannot be cut into slices without changing what it does.
  row("evict half of " + std::to_string(records), t);
}

// The small put's one removal attempt, alone, on names the folder has never held (as every put of this
// benchmark names a new key), in the three forms the store has used: the folder reached from the app
// data folder one checked step at a time (open_own_dir) and the name removed by full path; the folder's
// lstat and the name removed by full path; unlinkat in the folder's descriptor kept since the store
// opened (the form now). Interleaved in slices, medians over the slices; ratios are the other form's
// time over the kept descriptor's.
void removal(const fs::path& root, int count) {
  const fs::path app = root / "removal";
  const fs::path sub = fs::path("offline") / "acct" / "blobs";
  const fs::path dir = app / sub;
  fs::create_directories(dir);
  fs::permissions(app, fs::perms::owner_all);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("open removal folder");
  constexpr int kSides = 3;
  std::vector<double> per_op[kSides], ratio[kSides];
  const int slices = kSlices * 2;
  for (int j = 0; j < slices; ++j) {
    double t[kSides];
    for (int k = 0; k < kSides; ++k) {
      const int side = (j + k) % kSides;
      const std::string prefix = "s" + std::to_string(side) + "-" + std::to_string(j) + "-";
      std::vector<std::string> names;
      for (int i = 0; i < count / slices; ++i) names.push_back(prefix + std::to_string(i) + std::string(40, 'x'));
      auto t0 = std::chrono::steady_clock::now();
      for (const auto& name : names) {
        if (side == 2) {
          if (::unlinkat(fd, name.c_str(), 0) == 0 || errno != ENOENT) die("unlinkat found a file");
          continue;
        }
        if (side == 0) {
          auto walked = quarn::open_own_dir(app, sub, quarn::OwnDir::kIfExists);
          if (!walked || !*walked) die("walk");
        } else {
          struct stat st {};
          if (::lstat(dir.c_str(), &st) != 0) die("lstat");
        }
        const std::string path = dir.native() + "/" + name;
        if (::unlink(path.c_str()) == 0 || errno != ENOENT) die("unlink found a file");
      }
      t[side] = seconds_since(t0) / static_cast<double>(names.size());
    }
    for (int side = 0; side < kSides; ++side) {
      per_op[side].push_back(t[side]);
      ratio[side].push_back(t[side] / t[2]);
    }
  }
  ::close(fd);
  std::printf("blob removal of an absent name: kept descriptor %.2f us; lstat and path %.2f us (%.2fx); "
              "walk and path %.2f us (%.2fx)\n",
              median(per_op[2]) * 1e6, median(per_op[1]) * 1e6, median(ratio[1]), median(per_op[0]) * 1e6,
              median(ratio[0]));
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 0;
  if (argc > 1 && records <= 0) die("usage: offline_bench [records] [scratch folder]");
  fs::path root;
  if (argc > 2) {
    root = argv[2];
  } else {
    char tmpl[] = "/tmp/offline-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = tmpl;
  }
  const int base = records > 0 ? records : 5000;
  header();
  struct Size {
    const char* name;
    std::size_t bytes;
    int count;
  };
  for (const Size& sz : {Size{"64 B", 64, base}, Size{"4 KiB", 4096, std::max(1, base / 2)},
                         Size{"64 KiB", 65536, std::max(1, base / 10)},
                         Size{"1 MiB", 1048576, std::max(1, base / 50)}}) {
    put_get(root, sz.name, sz.bytes, sz.count);
  }
  // The same small values in a store that also holds a large value elsewhere.
  put_get(root, "64 B", 64, base, true);
  std::printf("scaling\n");
  std::vector<int> scale = records > 0 ? std::vector<int>{records} : std::vector<int>{1000, 10000, 100000};
  for (int n : scale) put_get(root, "100 B", 100, n);
  evict(root, records > 0 ? records : 100000);
  removal(root, base * 4);

  if (argc <= 2) fs::remove_all(root);
  return 0;
}
