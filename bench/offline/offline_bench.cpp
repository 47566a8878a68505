// Record store throughput next to the same statements on a bare SQLite connection with the same
// settings (WAL, synchronous NORMAL, one prepared statement per call). Prints figures; asserts
// nothing. Usage: offline_bench [scratch folder]
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/offline/commands.h"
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

void die(const std::string& what) {
  std::fprintf(stderr, "offline_bench: %s\n", what.c_str());
  std::exit(1);
}

sqlite3* open_raw(const fs::path& dir) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  const auto path = dir / "cache.sqlite";
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                          SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                      nullptr) != SQLITE_OK) {
    die("raw open");
  }
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode='WAL'", "PRAGMA synchronous='NORMAL'", kSchemaSql}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  return db;
}

void raw_put(sqlite3* db, const std::string& key, const Bytes& value, std::int64_t touched) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kWriteSql, -1, &s, nullptr);
  sqlite3_bind_text(s, 1, "t", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob64(s, 3, value.data(), value.size(), SQLITE_STATIC);
  sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(value.size()));
  sqlite3_bind_int64(s, 5, 0);
  sqlite3_bind_int64(s, 6, touched);
  if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_finalize(s);
}

std::size_t raw_get(sqlite3* db, const std::string& key, std::int64_t touched) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kReadSql, -1, &s, nullptr);
  sqlite3_bind_text(s, 1, "t", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  std::size_t n = 0;
  if (sqlite3_step(s) == SQLITE_ROW) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
    Bytes copy(p, p + sqlite3_column_bytes(s, 0));
    n = copy.size();
  }
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, kTouchSql, -1, &s, nullptr);
  sqlite3_bind_text(s, 1, "t", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 3, touched);
  if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_finalize(s);
  return n;
}

std::size_t raw_evict(sqlite3* db, std::uint64_t cap) {
  struct Candidate {
    std::string tbl, key;
    std::int64_t bytes;
  };
  std::vector<Candidate> list;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kCandidatesSql, -1, &s, nullptr);
  sqlite3_bind_text(s, 1, "tree", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, "outbox", -1, SQLITE_STATIC);
  while (sqlite3_step(s) == SQLITE_ROW) {
    list.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                    sqlite3_column_int64(s, 2)});
  }
  sqlite3_finalize(s);
  std::uint64_t total = 0;
  sqlite3_prepare_v2(db, kUsageSql, -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) total += static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
  sqlite3_finalize(s);
  std::size_t evicted = 0;
  for (const auto& c : list) {
    if (total <= cap) break;
    sqlite3_prepare_v2(db, kDeleteSql, -1, &s, nullptr);
    sqlite3_bind_text(s, 1, c.tbl.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, c.key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_finalize(s);
    total -= static_cast<std::uint64_t>(c.bytes);
    ++evicted;
  }
  return evicted;
}

void fill(sqlite3* db, int count, std::size_t size) {
  const Bytes value(size, 0x5a);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) raw_put(db, "k" + std::to_string(i), value, i);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void row(const char* what, double store_s, double raw_s, double ops) {
  std::printf("%-26s %12.0f %12.0f %8.2f\n", what, ops / store_s, ops / raw_s, store_s / raw_s);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  if (argc > 1) {
    root = argv[1];
  } else {
    char tmpl[] = "/tmp/offline-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = tmpl;
  }
  std::printf("%-26s %12s %12s %8s\n", "operation", "store op/s", "raw op/s", "ratio");

  struct Size {
    const char* name;
    std::size_t bytes;
    int count;
  };
  for (const Size& sz : {Size{"64 B", 64, 20000}, Size{"4 KiB", 4096, 10000},
                         Size{"64 KiB", 65536, 2000}, Size{"1 MiB", 1048576, 200}}) {
    const fs::path sdir = root / (std::string("store-") + std::to_string(sz.bytes));
    const fs::path rdir = root / (std::string("raw-") + std::to_string(sz.bytes));
    auto store = open_store(sdir);
    if (!store) die(store.error());
    sqlite3* raw = open_raw(rdir);
    const Bytes value(sz.bytes, 0xa5);

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < sz.count; ++i) {
      if (auto st = store_put(*store, "t", "k" + std::to_string(i), value, false); !st) {
        die(st.error());
      }
    }
    const double store_put_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < sz.count; ++i) raw_put(raw, "k" + std::to_string(i), value, i);
    const double raw_put_s = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::size_t got = 0;
    for (int i = 0; i < sz.count; ++i) {
      auto v = store_get(*store, "t", "k" + std::to_string(i));
      if (!v || !v->has_value()) die("store get");
      got += (*v)->size();
    }
    const double store_get_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < sz.count; ++i) got -= raw_get(raw, "k" + std::to_string(i), 1000000 + i);
    const double raw_get_s = seconds_since(t0);
    if (got != 0) die("raw and store reads differ");

    row((std::string("put ") + sz.name).c_str(), store_put_s, raw_put_s, sz.count);
    row((std::string("get ") + sz.name).c_str(), store_get_s, raw_get_s, sz.count);
    sqlite3_close(raw);
  }

  // Eviction of half of 100,000 records of 100 bytes by budget.
  {
    constexpr int kRecords = 100000;
    const fs::path sdir = root / "evict-store";
    const fs::path rdir = root / "evict-raw";
    {
      auto store = open_store(sdir);
      if (!store) die(store.error());
    }
    sqlite3* sfill = open_raw(sdir);
    fill(sfill, kRecords, 100);
    sqlite3_close(sfill);
    sqlite3* raw = open_raw(rdir);
    fill(raw, kRecords, 100);

    auto store = open_store(sdir);
    if (!store) die(store.error());
    const std::uint64_t cap = kRecords / 2 * 100;
    auto t0 = std::chrono::steady_clock::now();
    auto evicted = store_evict(*store, cap, UINT64_MAX);
    const double store_s = seconds_since(t0);
    if (!evicted) die(evicted.error());
    t0 = std::chrono::steady_clock::now();
    const std::size_t raw_evicted = raw_evict(raw, cap);
    const double raw_s = seconds_since(t0);
    if (raw_evicted != evicted->size()) die("raw and store evictions differ");
    row("evict 50k of 100k (rec)", store_s, raw_s, static_cast<double>(evicted->size()));
    sqlite3_close(raw);
  }

  if (argc <= 1) fs::remove_all(root);
  return 0;
}
