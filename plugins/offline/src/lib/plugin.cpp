#include "quarn/offline/plugin.h"

#include <array>
#include <memory>
#include <string>

#include "quarn/base/home.h"
#include "quarn/offline/commands.h"
#include "quarn/offline/stores.h"

namespace quarn::offline {
namespace {

void answer(const fw::Invoke& call, const Result<std::string>& json_text) {
  if (json_text.ok()) {
    call.responder().resolve_json(json_text.value());
  } else {
    call.responder().reject(json_text.error());
  }
}

// The table is looked up before the arguments are read, like every other input of the call.
Result<std::shared_ptr<Stores>> stores_of(const fw::Invoke& call) {
  auto stores = call.app().try_state<Stores>();
  if (!stores) return fail("state not managed: the offline store table (quarn-offline not set up)");
  return stores;
}

using StoreOp = std::function<Result<std::string>(RecordStore&)>;

// Account folder first (so a bad account never touches the lock), then the op under the lock.
Result<std::string> on_store(const fw::Invoke& call, Stores& stores, const std::string& account,
                             const StoreOp& op) {
  auto dir = account_dir(call.app(), account);
  if (!dir) return std::move(dir).take_error();
  return with_store<std::string>(stores, *dir, account, op);
}

Result<std::string> null_on_success(const Status& st) {
  if (!st.ok()) return fail(st.error());
  return std::string("null");
}

void run_store_get(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto table = fw::string_arg(call, "table");
  if (!table) return answer(call, std::move(table).take_error());
  auto key = fw::string_arg(call, "key");
  if (!key) return answer(call, std::move(key).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto value = store_get(store, *table, *key);
    if (!value) return std::move(value).take_error();
    std::optional<std::string> text;
    if (value->has_value()) text = base64url_encode(**value);
    return fw::optional_string_body(text);
  }));
}

void run_store_put(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto table = fw::string_arg(call, "table");
  if (!table) return answer(call, std::move(table).take_error());
  auto key = fw::string_arg(call, "key");
  if (!key) return answer(call, std::move(key).take_error());
  auto value_text = fw::string_arg(call, "value");
  if (!value_text) return answer(call, std::move(value_text).take_error());
  auto pinned = fw::bool_arg(call, "pinned");
  if (!pinned) return answer(call, std::move(pinned).take_error());
  // Decoded before the account is looked at and outside the lock.
  auto value = base64url_decode(*value_text);
  if (!value) return answer(call, std::move(value).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) {
    return null_on_success(store_put(store, *table, *key, *value, *pinned));
  }));
}

void run_store_delete(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto table = fw::string_arg(call, "table");
  if (!table) return answer(call, std::move(table).take_error());
  auto key = fw::string_arg(call, "key");
  if (!key) return answer(call, std::move(key).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) {
    return null_on_success(store_delete(store, *table, *key));
  }));
}

void run_store_keys(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto table = fw::string_arg(call, "table");
  if (!table) return answer(call, std::move(table).take_error());
  auto prefix = fw::optional_string_arg(call, "prefix");
  if (!prefix) return answer(call, std::move(prefix).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto keys = store_keys(store, *table, *prefix);
    if (!keys) return std::move(keys).take_error();
    return to_response_json(Json(*keys));
  }));
}

void run_store_evict(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto cap = fw::u64_arg(call, "cap");
  if (!cap) return answer(call, std::move(cap).take_error());
  auto max_age = fw::u64_arg(call, "maxAgeMs");
  if (!max_age) return answer(call, std::move(max_age).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto evicted = store_evict(store, *cap, *max_age);
    if (!evicted) return std::move(evicted).take_error();
    return to_compact_json(evicted_to_json(*evicted));
  }));
}

void run_store_usage(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto usage = table_usage(store);
    if (!usage) return std::move(usage).take_error();
    return to_compact_json(usage_to_json(*usage));
  }));
}

void run_store_retain(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto table = fw::string_arg(call, "table");
  if (!table) return answer(call, std::move(table).take_error());
  auto keep = fw::string_list_arg(call, "keep");
  if (!keep) return answer(call, std::move(keep).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) {
    return null_on_success(store_retain(store, *table, *keep));
  }));
}

void run_store_set_pinned(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto table = fw::string_arg(call, "table");
  if (!table) return answer(call, std::move(table).take_error());
  auto prefix = fw::string_arg(call, "prefix");
  if (!prefix) return answer(call, std::move(prefix).take_error());
  auto pinned = fw::bool_arg(call, "pinned");
  if (!pinned) return answer(call, std::move(pinned).take_error());
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto changed = store_set_pinned(store, *table, *prefix, *pinned);
    if (!changed) return std::move(changed).take_error();
    return std::to_string(*changed);
  }));
}

void run_store_delete_all(const fw::Invoke& call) {
  auto stores = stores_of(call);
  if (!stores) return answer(call, std::move(stores).take_error());
  auto account = fw::string_arg(call, "account");
  if (!account) return answer(call, std::move(account).take_error());
  auto dir = account_dir(call.app(), *account);
  if (!dir) return answer(call, std::move(dir).take_error());
  answer(call, (*stores)->locked<std::string>([&](LockedStores& table) {
    return null_on_success(store_delete_all(table, *account, *dir));
  }));
}

// Match order: by length, then by content. The account-key commands (key_seal, key_drop,
// key_status, key_unseal) are added here by the module that implements them.
constexpr std::array<OfflineCommand, 9> kCommands = {{
    {"store_get", run_store_get},
    {"store_put", run_store_put},
    {"store_keys", run_store_keys},
    {"store_usage", run_store_usage},
    {"store_evict", run_store_evict},
    {"store_delete", run_store_delete},
    {"store_retain", run_store_retain},
    {"store_set_pinned", run_store_set_pinned},
    {"store_delete_all", run_store_delete_all},
}};

}  // namespace

std::span<const OfflineCommand> offline_command_table() { return kCommands; }

const OfflineCommand* find_offline_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

Status offline_setup(const fw::App& app) {
  app.manage_shared(std::make_shared<Stores>());
  return {};
}

bool offline_invoke(const fw::Invoke& call, std::string_view command) {
  const OfflineCommand* entry = find_offline_command(command);
  if (entry == nullptr) return false;
  call.app().spawn([call, run = entry->run] { run(call); });
  return true;
}

Result<std::filesystem::path> account_dir(const fw::App& app, std::string_view account) {
  (void)app;
  auto app_data = app_data_dir();
  if (!app_data) return fail("unknown path");
  return account_dir_in(*app_data, account);
}

fw::Plugin offline_plugin() {
  return fw::Plugin{std::string(kPluginName), offline_setup, offline_invoke};
}

}  // namespace quarn::offline
