/*
 * Reads, filters and extends an account's record log, in which each record carries a text d and a
 * number s that rises by one per d. Parsed records are reduced to the highest s of each d, and
 * that map decides both what a peer still needs and what may be appended next. Appends check the
 * whole batch in memory before touching the file, then write and sync it in one go. The _locked
 * variants expect the caller to hold the account's AccountLogLock, and can report file stamps from
 * before and after the write so that a cache can follow along.
 */
#include "quarn/vault/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarn/base/unique_fd.h"
#include "quarn/vault/files.h"

namespace quarn::vault {
namespace {

// The JSON library stores whole numbers as signed or unsigned depending on how the value was made,
// so both kinds are tried. 7 passes, while -1 and 7.0 do not.
std::optional<std::uint64_t> non_negative(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Words for error messages: -1 gives "integer `-1`", and arrays and objects are named without
// their content.
std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Whether the log's last byte is something other than a newline. An unreadable file needs nothing.
// Opened like every vault file, so a FIFO or a link at its place cannot hold or redirect the look.
bool needs_newline(const std::filesystem::path& path) {
  auto fd = open_own_file(path, O_RDONLY);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size <= 0) return false;
  // Starts as a newline, and a failed read also gives false, so only a byte really read can ask
  // for one.
  char last = '\n';
  return ::pread(fd->get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Identifies one state of the log by device, inode, size and both times in nanoseconds: 2 s and 5
// ns become 2000000005. The change time also moves when a writer sets the modification time back.
LogStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<LogStamp> log_stamp(const std::filesystem::path& account_dir) {
  struct stat st {};
  if (::stat((account_dir / kRecordsFile).c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// A record has an id only if d is text and s is a whole number of zero or more. Callers that
// filter skip records without one, and appends refuse them.
std::optional<RecordId> record_id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto d = record.find("d");
  auto s = record.find("s");
  if (d == record.end() || !d->is_string() || s == record.end()) return std::nullopt;
  auto seq = non_negative(*s);
  if (!seq) return std::nullopt;
  return RecordId{d->get<std::string>(), *seq};
}

LatestMap latest_by_device(const std::vector<Json>& records) {
  LatestMap latest;
  for (const auto& record : records) {
    auto id = record_id(record);
    if (!id) continue;
    auto [it, inserted] = latest.try_emplace(id->d, id->s);
    // Keeps the highest number rather than the last one read: 3 followed by 2 stays 3.
    if (!inserted && id->s > it->second) it->second = id->s;
  }
  return latest;
}

Json latest_json(const LatestMap& latest) {
  Json object = Json::object();
  for (const auto& [d, s] : latest) object[d] = s;
  return object;
}

// One bad value fails the whole map, so a caller never works with part of it.
Result<SequenceMap> sequence_map_from_json(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json_kind(value) + ", expected a map");
  SequenceMap map;
  for (const auto& [key, v] : value.items()) {
    auto n = non_negative(v);
    if (!n) return fail("invalid type: " + json_kind(v) + ", expected u64");
    map.emplace(key, *n);
  }
  return map;
}

// A missing file, or JSON that isn't a map of numbers, counts as no cuts. A file that can't be
// read or parsed is an error.
Result<Cuts> read_cuts(const std::filesystem::path& account_dir) {
  QUARN_TRY(auto value, read_json_file(account_dir / kCutsFile));
  if (!value) return Cuts{};
  auto map = sequence_map_from_json(*value);
  if (!map) return Cuts{};
  return std::move(*map);
}

bool beyond_cut(const Cuts& cuts, const Json& record) {
  auto id = record_id(record);
  if (!id) return false;
  auto it = cuts.find(id->d);
  // The cut itself is still inside: with a cut at 5, record 5 is not beyond it and record 6 is. A
  // d without a cut has no limit.
  return it != cuts.end() && id->s > it->second;
}

bool record_wanted(const Json& record, const SequenceMap& seen, const Cuts& cuts) {
  auto id = record_id(record);
  if (!id) return false;
  auto it = seen.find(id->d);
  // An unseen d counts as 0, which fits numbering that starts at 1. With 3 seen and a cut at 5,
  // records 4 and 5 are wanted, 3 and 6 are not.
  std::uint64_t have = it == seen.end() ? 0 : it->second;
  return id->s > have && !beyond_cut(cuts, record);
}

std::vector<Json> records_to_send(const std::vector<Json>& records, const SequenceMap& seen, const Cuts& cuts) {
  std::vector<Json> out;
  for (const auto& record : records) {
    if (record_wanted(record, seen, cuts)) out.push_back(record);
  }
  return out;
}

std::vector<Json> records_to_send(std::vector<Json>&& records, const SequenceMap& seen, const Cuts& cuts) {
  // Filters the caller's vector in place, so the kept records are not copied and stay in order.
  std::erase_if(records, [&](const Json& record) { return !record_wanted(record, seen, cuts); });
  return std::move(records);
}

// An absent value differs from a present JSON null.
bool json_differs(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (!a && !b) return false;
  if (!a || !b) return true;
  return *a != *b;
}

Status append_records(const std::filesystem::path& account_dir, const std::vector<Json>& records, FileOps& ops) {
  // Held from reading the latest numbers until the lines are written, so two sessions can't both
  // append the same next number. The lock is not recursive: a caller that already holds it must
  // use append_records_locked.
  AccountLogLock lock(account_dir);
  return append_records_locked(account_dir, records, ops);
}

namespace {

// What every append needs first: a vault here, and the latest stored record of each device.
Result<LatestMap> append_start(const std::filesystem::path& account_dir, const LatestMap* stored_latest) {
  QUARN_TRY(auto identity, read_identity(account_dir));
  if (!identity) return fail("no vault on this device");
  // The caller's map spares reading the whole log, but it has to describe the log as it is now,
  // since the order check rests on it.
  if (stored_latest) return *stored_latest;
  QUARN_TRY(auto stored, read_records(account_dir));
  return latest_by_device(stored);
}

// Adds one record's line once it follows its device's latest record and fits.
Status add_line(LatestMap& latest, const RecordId& id, std::string_view text, std::string& lines) {
  // With 4 as the latest, only 5 is accepted: 4 would be a repeat and 6 would leave a gap. The
  // first record of a new d must be 1.
  auto it = latest.find(id.d);
  std::uint64_t last = it == latest.end() ? 0 : it->second;
  if (id.s != last + 1) {
    return fail("record " + id.d + "." + std::to_string(id.s) + " doesn't follow " + id.d + "." +
                std::to_string(last));
  }
  if (text.size() > kMaxRecordBytes) return fail("record " + id.d + "." + std::to_string(id.s) + " is too big");
  // Advances the map within the batch, so 5 and 6 can arrive together.
  latest[id.d] = id.s;
  lines += text;
  lines += '\n';
  return {};
}

Status write_lines(const std::filesystem::path& account_dir, std::string& lines, FileOps& ops,
                   std::optional<AppendStamps>* stamps) {
  const auto path = account_dir / kRecordsFile;
  // An unfinished last line is closed first. Otherwise the first new record would be glued to it,
  // and read_records would fail to parse the joined line and drop both.
  if (needs_newline(path)) lines.insert(lines.begin(), '\n');
  QUARN_TRY(auto file, open_for_write(path, true, ops));
  struct stat before {};
  // Taken after the open, which may have just created the file, and on the same descriptor as the
  // write.
  const bool stat_before = stamps && ::fstat(file.fd(), &before) == 0;
  QUARN_TRY_STATUS(write_all_fd(file.fd(), lines, ops));
  if (ops.fsync(file.fd()) != 0) return fail(os_error_text(errno));
  struct stat now {};
  // Stamps are given only if the file grew by exactly these lines: 100 bytes plus 41 must give
  // 141. Any other size means someone else wrote in between, and the stamps stay empty although
  // the append itself succeeded.
  if (stat_before && ::fstat(file.fd(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev &&
      static_cast<std::uint64_t>(now.st_size) == static_cast<std::uint64_t>(before.st_size) + lines.size()) {
    *stamps = AppendStamps{stamp_of(before), stamp_of(now)};
  }
  return file.close();
}

}  // namespace

Status append_records_locked(const std::filesystem::path& account_dir, const std::vector<Json>& records,
                             FileOps& ops, const LatestMap* stored_latest, std::optional<AppendStamps>* stamps) {
  // Cleared first, so a failed append can't leave stamps of an earlier one behind.
  if (stamps) stamps->reset();
  QUARN_TRY(auto latest, append_start(account_dir, stored_latest));
  std::string lines;
  for (const auto& record : records) {
    auto id = record_id(record);
    if (!id) return fail("invalid record");
    QUARN_TRY_STATUS(add_line(latest, *id, to_compact_json(record), lines));
  }
  return write_lines(account_dir, lines, ops, stamps);
}

// Takes each id and text as given and doesn't parse the text. The caller must make them agree and
// keep each text on one line, because read_records splits at newlines.
Status append_record_texts_locked(const std::filesystem::path& account_dir, const std::vector<RecordText>& records,
                                  FileOps& ops, const LatestMap* stored_latest,
                                  std::optional<AppendStamps>* stamps) {
  if (stamps) stamps->reset();
  QUARN_TRY(auto latest, append_start(account_dir, stored_latest));
  std::string lines;
  for (const auto& record : records) QUARN_TRY_STATUS(add_line(latest, record.id, record.text, lines));
  return write_lines(account_dir, lines, ops, stamps);
}

Status set_identity_core(const std::filesystem::path& account_dir, const Json& identity, FileOps& ops) {
  auto is_text = [&](const char* name) {
    if (!identity.is_object()) return false;
    auto it = identity.find(name);
    return it != identity.end() && it->is_string();
  };
  if (!is_text("id") || !is_text("genesis")) return fail("invalid identity");
  QUARN_TRY(auto stored, read_identity(account_dir));
  // Only the id is compared, so an identity with the same id may be written again with other
  // content. A stored identity without an id counts as different and is not replaced.
  if (stored && json_differs(identity_id(stored), identity.at("id"))) {
    return fail("this device already holds another vault for the account");
  }
  return write_json_atomic(account_dir / kIdentityFile, identity, ops);
}

}  // namespace quarn::vault
