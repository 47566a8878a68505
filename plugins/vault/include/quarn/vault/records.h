#pragma once
// Records, identity and cuts as the core sees them, and the two local writers of the vault log.
//
// A record is a JSON object with "d" (writer's device id), "s" (1, 2, 3... per device), "t" ("key" or
// "ops"), "b" (body), "k" (ops only) and "sig"; other members are kept. records.jsonl holds one record
// per line as compact JSON.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/vault/log_lock.h"

namespace quarn::vault {

// Largest record, as compact JSON.
inline constexpr std::size_t kMaxRecordBytes = 262144;
// Most records in one records message.
inline constexpr std::size_t kMaxRecordsPerMessage = 200;

using LatestMap = std::unordered_map<std::string, std::uint64_t>;
using SequenceMap = std::map<std::string, std::uint64_t>;
using Cuts = std::map<std::string, std::uint64_t>;

struct RecordId {
  std::string d;
  std::uint64_t s = 0;
};

// (d, s) when "d" is a text and "s" a non-negative integer.
std::optional<RecordId> record_id(const Json& record);
// Device id to the highest "s"; records without a valid id are ignored.
LatestMap latest_by_device(const std::vector<Json>& records);
// As a JSON object (the "seen" of a seen message).
Json latest_json(const LatestMap& latest);

// An object of non-negative integers; anything else fails with a reader's message.
Result<SequenceMap> sequence_map_from_json(const Json& value);

// cuts.json: empty when missing or not an object of non-negative integers; read and parse errors fail.
Result<Cuts> read_cuts(const std::filesystem::path& account_dir);
// The record's "s" is past its device's cut.
bool beyond_cut(const Cuts& cuts, const Json& record);
// The records, in order, that the peer lacks according to its seen map and that no cut hides.
std::vector<Json> records_to_send(const std::vector<Json>& records, const SequenceMap& seen, const Cuts& cuts);
// The same, keeping the wanted records of `records` rather than copying them.
std::vector<Json> records_to_send(std::vector<Json>&& records, const SequenceMap& seen, const Cuts& cuts);

// Both absent: equal; one absent: different; otherwise compared as JSON values.
bool json_differs(const std::optional<Json>& a, const std::optional<Json>& b);

// Appends the records to records.jsonl, each exactly following its device's latest stored record.
// Checked in full before anything is written; a last line without its newline gets one first; the
// file is synced. Serialised per account folder with every other append in this process.
// Errors: "no vault on this device", "invalid record", "record D.S doesn't follow D.L",
// "record D.S is too big", file errors.
Status append_records(const std::filesystem::path& account_dir, const std::vector<Json>& records,
                      FileOps& ops = system_file_ops());

// Stores identity.json. Errors: "invalid identity" (no text "id" and "genesis"), "this device already
// holds another vault for the account", file errors.
Status set_identity_core(const std::filesystem::path& account_dir, const Json& identity,
                         FileOps& ops = system_file_ops());

// What tells one state of records.jsonl from another: an append changes the size, a replacement the
// inode or the times.
struct LogStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const LogStamp&) const = default;
};
// The stamp of the account's records.jsonl; nullopt when there is none (or it cannot be looked at).
std::optional<LogStamp> log_stamp(const std::filesystem::path& account_dir);

// append_records for a caller that already holds the account's AccountLogLock. A caller that has just
// read the log under that lock may pass its latest map to spare a second read. `stamps` (when given)
// receives the log's stamps just before and just after the write when nothing but this append changed
// it meanwhile (same file, grown by exactly what was written), else nullopt.
struct AppendStamps {
  LogStamp before;
  LogStamp after;
};
Status append_records_locked(const std::filesystem::path& account_dir, const std::vector<Json>& records,
                             FileOps& ops = system_file_ops(), const LatestMap* stored_latest = nullptr,
                             std::optional<AppendStamps>* stamps = nullptr);

// A record whose id was read and whose compact JSON text was written once by the caller.
struct RecordText {
  RecordId id;
  std::string text;
};
// append_records_locked for records already in that form (same checks, errors and file).
Status append_record_texts_locked(const std::filesystem::path& account_dir, const std::vector<RecordText>& records,
                                  FileOps& ops = system_file_ops(), const LatestMap* stored_latest = nullptr,
                                  std::optional<AppendStamps>* stamps = nullptr);

}  // namespace quarn::vault
