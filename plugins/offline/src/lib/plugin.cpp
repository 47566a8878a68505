/*
 * Connects the offline store's commands to the application. offline_plugin hands the framework a
 * setup step, which registers the table of stores and the app data folder as application state,
 * and an invoke step, which finds the command by name in a constant table. A store command's body
 * then reads its arguments, resolves the account's folder and runs its operation under the lock of
 * the store table, and answered() sends the outcome. Setup has to run first: without it the store
 * commands fail on the missing table, and folder lookups answer "unknown path".
 */
#include "quarn/offline/plugin.h"

#include <array>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>

#include "quarn/offline/key_commands.h"
#include "quarn/offline/store_ops.h"
#include "quarn/offline/stores.h"

namespace quarn::offline {
namespace {

// The app data folder the plug-in was given, kept as the application's state.
struct OfflineFolder {
  // Empty when setup was given no app data path. That does not fail the setup; account_dir and
  // account_folder answer "unknown path" later.
  std::optional<std::filesystem::path> app_data;
};

// The table is looked up before the arguments are read, like every other input of the call.
Result<std::shared_ptr<Stores>> stores_of(const fw::Invoke& call) {
  // The shared pointer keeps the table alive for the whole call, so the bodies can pass it on as a
  // plain reference.
  auto stores = call.app().try_state<Stores>();
  if (!stores) return fail("state not managed: the offline store table (quarn-offline not set up)");
  return stores;
}

// Account folder first (so a bad account never touches the lock), then the op under the lock.
template <class T>
Result<T> on_store(const fw::Invoke& call, Stores& stores, const std::string& account,
                   const std::function<Result<T>(RecordStore&)>& op) {
  QUARN_TRY(auto folder, account_folder(call.app(), account));
  return with_store<T>(stores, folder, account, op);
}

// Each body reads its inputs in order (the first bad one is the answer) and returns the answer's JSON
// text, or a Status for commands that answer null; answered() turns a body into a command that
// answers its call.
template <auto body>
void answered(const fw::Invoke& call) {
  auto result = body(call);
  // Chosen at compile time from the body's exact return type. store_put_body returns Status and
  // takes the first branch; store_get_body returns a string that is already JSON and must not be
  // encoded a second time.
  if constexpr (std::is_same_v<decltype(result), Status>) {
    call.responder().answer(result);
  } else {
    call.responder().answer_json_text(result);
  }
}

Result<std::string> store_get_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto table, fw::string_arg(call, "table"));
  QUARN_TRY(auto key, fw::string_arg(call, "key"));
  // The result type is spelled out because it cannot be deduced from a lambda passed as a
  // std::function. Locals are captured by reference, so the operation has to finish before
  // on_store returns.
  return on_store<std::string>(call, *stores, account, [&](RecordStore& store) -> Result<std::string> {
    QUARN_TRY(auto value, store_get(store, table, key));
    std::optional<std::string> text;
    // A missing record leaves text unset, while a stored value of zero bytes gives an empty
    // string, so the caller can tell the two apart.
    if (value) text = base64url_encode(*value);
    return fw::optional_string_body(text);
  });
}

Status store_put_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto table, fw::string_arg(call, "table"));
  QUARN_TRY(auto key, fw::string_arg(call, "key"));
  QUARN_TRY(auto value_text, fw::string_arg(call, "value"));
  QUARN_TRY(auto pinned, fw::bool_arg(call, "pinned"));
  // Decoded before the account is looked at and outside the lock.
  QUARN_TRY(auto value, base64url_decode(value_text));
  // value stays a local of this body because small values are bound to the SQL statement without a
  // copy; the bytes must outlive store_put.
  return on_store<void>(call, *stores, account, [&](RecordStore& store) { return store_put(store, table, key, value, pinned); });
}

// Deleting a key that has no record succeeds: the DELETE matches no row, and a blob file that does
// not exist counts as removed.
Status store_delete_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto table, fw::string_arg(call, "table"));
  QUARN_TRY(auto key, fw::string_arg(call, "key"));
  return on_store<void>(call, *stores, account, [&](RecordStore& store) { return store_delete(store, table, key); });
}

Result<std::string> store_keys_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto table, fw::string_arg(call, "table"));
  // Without a prefix the query lists the whole table. With "a/" it compares the first two
  // characters of each key, so "a/1" is listed and "b/1" is not; no character acts as a wildcard.
  QUARN_TRY(auto prefix, fw::optional_string_arg(call, "prefix"));
  return on_store<std::string>(call, *stores, account, [&](RecordStore& store) -> Result<std::string> {
    QUARN_TRY(auto keys, store_keys(store, table, prefix));
    return to_response_json(Json(keys));
  });
}

Result<std::string> store_evict_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto cap, fw::u64_arg(call, "cap"));
  QUARN_TRY(auto max_age, fw::u64_arg(call, "maxAgeMs"));
  return on_store<std::string>(call, *stores, account, [&](RecordStore& store) -> Result<std::string> {
    // cap and max_age have the same type, so swapping them would still compile.
    QUARN_TRY(auto evicted, store_evict(store, cap, max_age));
    return to_compact_json(evicted_to_json(evicted));
  });
}

Result<std::string> store_usage_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  return on_store<std::string>(call, *stores, account, [&](RecordStore& store) -> Result<std::string> {
    QUARN_TRY(auto usage, table_usage(store));
    return to_compact_json(usage_to_json(usage));
  });
}

Status store_retain_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto table, fw::string_arg(call, "table"));
  // The list is read in full before the store is touched, so a bad list changes nothing.
  QUARN_TRY(auto keep, fw::string_list_arg(call, "keep"));
  return on_store<void>(call, *stores, account, [&](RecordStore& store) { return store_retain(store, table, keep); });
}

Result<std::string> store_set_pinned_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto table, fw::string_arg(call, "table"));
  // Required here, unlike in store_keys, so a call that leaves it out fails instead of applying to
  // the whole table.
  QUARN_TRY(auto prefix, fw::string_arg(call, "prefix"));
  QUARN_TRY(auto pinned, fw::bool_arg(call, "pinned"));
  return on_store<std::string>(call, *stores, account, [&](RecordStore& store) -> Result<std::string> {
    QUARN_TRY(auto changed, store_set_pinned(store, table, prefix, pinned));
    // A decimal number is valid JSON as it stands: a count of 3 is answered as the text 3.
    return std::to_string(changed);
  });
}

// Goes around on_store because store_delete_all needs the locked table itself, not one open store.
// The folder is still resolved first, so a bad account returns without taking the lock.
Status store_delete_all_body(const fw::Invoke& call) {
  QUARN_TRY(auto stores, stores_of(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto folder, account_folder(call.app(), account));
  return stores->locked<void>([&](LockedStores& table) { return store_delete_all(table, account, folder); });
}

// Match order: by length, then by content. Every command runs as its own task.
constexpr auto kTask = fw::Runs::kTask;
// Rows are grouped by name length, from the 8 characters of key_seal to the 16 of
// store_delete_all; a new row belongs among those of its length. A new store body must be wrapped
// in answered, or its result is never sent.
constexpr auto kCommands = std::to_array<fw::CommandRow>({
    {"key_seal", key_seal_command, kTask},
    {"key_drop", key_drop_command, kTask},
    {"store_get", answered<store_get_body>, kTask},
    {"store_put", answered<store_put_body>, kTask},
    {"store_keys", answered<store_keys_body>, kTask},
    {"key_status", key_status_command, kTask},
    {"key_unseal", key_unseal_command, kTask},
    {"store_usage", answered<store_usage_body>, kTask},
    {"store_evict", answered<store_evict_body>, kTask},
    {"store_delete", answered<store_delete_body>, kTask},
    {"store_retain", answered<store_retain_body>, kTask},
    {"store_set_pinned", answered<store_set_pinned_body>, kTask},
    {"store_delete_all", answered<store_delete_all_body>, kTask},
});

}  // namespace

fw::CommandTable<> offline_command_table() { return fw::CommandTable<>(kCommands); }

Status offline_setup(const fw::App& app, const Paths& paths) {
  app.manage_shared(std::make_shared<Stores>());
  app.manage(OfflineFolder{paths.app_data});
  return {};
}

bool offline_invoke(const fw::Invoke& call, std::string_view command) {
  return fw::run_command(offline_command_table(), command, call);
}

Result<std::filesystem::path> account_dir(const fw::App& app, std::string_view account) {
  auto folder = app.try_state<OfflineFolder>();
  if (!folder || !folder->app_data) return fail("unknown path");
  return account_dir_in(*folder->app_data, account);
}

// Keeps the app data root and the part below it separate, since the store opens its folder through
// open_own_dir, which takes both; account_dir gives the joined path.
Result<StoreFolder> account_folder(const fw::App& app, std::string_view account) {
  auto folder = app.try_state<OfflineFolder>();
  if (!folder || !folder->app_data) return fail("unknown path");
  return account_folder_in(*folder->app_data, account);
}

fw::Plugin offline_plugin(const Paths& paths) {
  // paths is captured by value because the setup step may run after this function's argument is
  // gone.
  return fw::Plugin{std::string(kPluginName), [paths](const fw::App& app) { return offline_setup(app, paths); },
                    offline_invoke};
}

}  // namespace quarn::offline
