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

// Binds one argument (or other input) of the call, or answers the call with its error and returns.
#define READ_OR_ANSWER(var, expr)                                 \
  auto var = (expr);                                              \
  if (!var) return answer(call, std::move(var).take_error())

Result<std::string> null_on_success(const Status& st) {
  if (!st.ok()) return fail(st.error());
  return std::string("null");
}

void run_store_get(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(table, fw::string_arg(call, "table"));
  READ_OR_ANSWER(key, fw::string_arg(call, "key"));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto value = store_get(store, *table, *key);
    if (!value) return std::move(value).take_error();
    std::optional<std::string> text;
    if (value->has_value()) text = base64url_encode(**value);
    return fw::optional_string_body(text);
  }));
}

void run_store_put(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(table, fw::string_arg(call, "table"));
  READ_OR_ANSWER(key, fw::string_arg(call, "key"));
  READ_OR_ANSWER(value_text, fw::string_arg(call, "value"));
  READ_OR_ANSWER(pinned, fw::bool_arg(call, "pinned"));
  // Decoded before the account is looked at and outside the lock.
  READ_OR_ANSWER(value, base64url_decode(*value_text));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) {
    return null_on_success(store_put(store, *table, *key, *value, *pinned));
  }));
}

void run_store_delete(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(table, fw::string_arg(call, "table"));
  READ_OR_ANSWER(key, fw::string_arg(call, "key"));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) {
    return null_on_success(store_delete(store, *table, *key));
  }));
}

void run_store_keys(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(table, fw::string_arg(call, "table"));
  READ_OR_ANSWER(prefix, fw::optional_string_arg(call, "prefix"));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto keys = store_keys(store, *table, *prefix);
    if (!keys) return std::move(keys).take_error();
    return to_response_json(Json(*keys));
  }));
}

void run_store_evict(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(cap, fw::u64_arg(call, "cap"));
  READ_OR_ANSWER(max_age, fw::u64_arg(call, "maxAgeMs"));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto evicted = store_evict(store, *cap, *max_age);
    if (!evicted) return std::move(evicted).take_error();
    return to_compact_json(evicted_to_json(*evicted));
  }));
}

void run_store_usage(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto usage = table_usage(store);
    if (!usage) return std::move(usage).take_error();
    return to_compact_json(usage_to_json(*usage));
  }));
}

void run_store_retain(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(table, fw::string_arg(call, "table"));
  READ_OR_ANSWER(keep, fw::string_list_arg(call, "keep"));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) {
    return null_on_success(store_retain(store, *table, *keep));
  }));
}

void run_store_set_pinned(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(table, fw::string_arg(call, "table"));
  READ_OR_ANSWER(prefix, fw::string_arg(call, "prefix"));
  READ_OR_ANSWER(pinned, fw::bool_arg(call, "pinned"));
  answer(call, on_store(call, **stores, *account, [&](RecordStore& store) -> Result<std::string> {
    auto changed = store_set_pinned(store, *table, *prefix, *pinned);
    if (!changed) return std::move(changed).take_error();
    return std::to_string(*changed);
  }));
}

void run_store_delete_all(const fw::Invoke& call) {
  READ_OR_ANSWER(stores, stores_of(call));
  READ_OR_ANSWER(account, fw::string_arg(call, "account"));
  READ_OR_ANSWER(dir, account_dir(call.app(), *account));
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

#undef READ_OR_ANSWER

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
