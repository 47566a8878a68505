#include "quarn/vault/plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/unique_fd.h"
#include "quarn/base/utf8.h"
#include "quarn/fw/bridge.h"
#include "quarn/fw/events.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/ble_transport.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/files.h"
#include "quarn/vault/native.h"
#include "quarn/vault/records.h"
#include "quarn/vault/session.h"

namespace quarn::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnknownPath = "unknown path";

// ---- small readers and writers ------------------------------------------------------------------

// Unicode White_Space at the start of text, as its length in bytes (0 when there is none).
std::size_t white_space_prefix(std::string_view text) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  if ((u(0) >= 0x09 && u(0) <= 0x0d) || u(0) == 0x20) return 1;
  if (text.size() >= 2 && u(0) == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (text.size() >= 3) {
    if (u(0) == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;  // U+1680
    if (u(0) == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
    if (u(0) == 0xe2 && u(1) == 0x80 && (u(2) <= 0x8a || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf)) return 3;
    if (u(0) == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;  // U+205F
  }
  return 0;
}

// Valid UTF-8 with Unicode White_Space taken off both ends.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  for (;;) {
    // The last code point starts at the last byte that is not a continuation byte.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80) --start;
    if (start == 0) break;
    --start;
    std::string_view last = text.substr(start);
    if (white_space_prefix(last) != last.size()) break;
    text.remove_suffix(last.size());
  }
  return text;
}

// The reader's refusal of a member that is not a JSON array.
Result<std::vector<Json>> json_list_arg(const fw::Invoke& call, std::string_view key) {
  QUARN_TRY(Json value, fw::json_value_arg(call, key));
  if (!value.is_array()) {
    std::string kind;
    switch (value.type()) {
      case Json::value_t::null: kind = "null"; break;
      case Json::value_t::boolean: kind = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
      case Json::value_t::string: kind = "string " + to_compact_json(value); break;
      case Json::value_t::object: kind = "map"; break;
      case Json::value_t::number_float: kind = "floating point `" + format_json_double(value.get<double>()) + "`"; break;
      default: kind = "integer `" + to_compact_json(value) + "`"; break;
    }
    return fail(fw::invalid_args_text(call.command(), key, "invalid type: " + kind + ", expected a sequence"));
  }
  return value.get<std::vector<Json>>();
}

Result<std::shared_ptr<Sessions>> sessions_state(const fw::Invoke& call) {
  auto sessions = call.app().try_state<Sessions>();
  if (!sessions) return fail("state not managed: the vault session table (quarn-vault not set up)");
  return sessions;
}

std::string frame_texts_json(const std::vector<Bytes>& frames) {
  Json texts = Json::array();
  for (const auto& frame : frames) texts.push_back(base64url_encode(frame));
  return to_compact_json(texts);
}

// The opening answer, members in declared order: {"session": id, "out": [...]}.
std::string session_open_json(const InsertedSession& inserted) {
  return "{\"session\":" + std::to_string(inserted.id) + ",\"out\":" + to_compact_json(Json(inserted.frames)) + "}";
}

// The step answer, members in declared order: {"out": [...], "events": [...], "done": bool}. The
// parts are built by the caller while it holds the table's lock; only the joining happens here.
struct StepParts {
  std::string out;
  std::string events;
  bool done = false;
};
StepParts step_parts(const StepOutput& step) {
  return StepParts{frame_texts_json(step.out), to_compact_json(session_events_json(step.events)), step.done};
}
std::string session_feed_json(const StepParts& parts) {
  return "{\"out\":" + parts.out + ",\"events\":" + parts.events + ",\"done\":" + (parts.done ? "true" : "false") + "}";
}

// ---- the commands ------------------------------------------------------------------------------

// A body that answers JSON text, or nothing ("null") on success.
using JsonBody = Result<std::string> (*)(const fw::Invoke&);
using StatusBody = Status (*)(const fw::Invoke&);

template <JsonBody body>
void answered(const fw::Invoke& call) {
  call.responder().answer_json_text(body(call));
}

template <StatusBody body>
void answered_null(const fw::Invoke& call) {
  call.responder().answer(body(call));
}

const VaultPluginContext& plugin_context(const fw::App& app) {
  static const VaultPluginContext kNone;
  auto context = app.try_state<VaultPluginContext>();
  return context ? *context : kNone;
}

Status note_body(const fw::Invoke& call) {
  // Read and dropped: the text is not kept, logged or passed on.
  QUARN_TRY(auto text, fw::string_arg(call, "text"));
  (void)text;
  return {};
}

Result<std::string> identity_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  QUARN_TRY(auto identity, read_identity(dir));
  return identity ? to_response_json(*identity) : std::string("null");
}

Status set_identity_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto identity, fw::json_value_arg(call, "identity"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  return set_identity_core(dir, identity);
}

Result<std::string> device_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  QUARN_TRY(bool file_only, secrets_in_file_only());
  QUARN_TRY(auto record, load_device_secrets(dir, file_only));
  return record ? to_response_json(*record) : std::string("null");
}

Status set_device_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto device, fw::json_value_arg(call, "device"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  QUARN_TRY(bool file_only, secrets_in_file_only());
  return save_device_record(dir, device, file_only);
}

Result<std::string> records_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  QUARN_TRY(auto records, read_records(dir));
  return to_response_json(Json(std::move(records)));
}

Status append_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto records, json_list_arg(call, "records"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  return append_records(dir, records);
}

Status delete_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto dir, vault_dir_to_delete(call.app(), account));
  QUARN_TRY(bool file_only, secrets_in_file_only());
  return delete_vault_data(dir, file_only);
}

Status set_peers_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto peers, fw::string_list_arg(call, "peers"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  return write_json_atomic(dir / std::string(kPeersFile), Json(peers));
}

Status set_cuts_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto cuts, fw::u64_map_arg(call, "cuts"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  Json object = Json::object();
  for (const auto& [device, cut] : cuts) object[device] = cut;
  return write_json_atomic(dir / std::string(kCutsFile), object);
}

Result<std::string> sync_open_body(const fw::Invoke& call) {
  QUARN_TRY(auto sessions, sessions_state(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(bool initiator, fw::bool_arg(call, "initiator"));
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  QUARN_TRY(auto started,
            start_session(dir, SessionMode::kSync, initiator, std::nullopt, true, SessionDeps{&load_this_device}));
  QUARN_TRY(auto inserted, insert_session(*sessions, std::move(started.session), started.frames));
  return session_open_json(inserted);
}

Result<std::string> pair_open_body(const fw::Invoke& call) {
  QUARN_TRY(auto sessions, sessions_state(call));
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  QUARN_TRY(auto psk_text, fw::string_arg(call, "psk"));
  QUARN_TRY(bool joiner, fw::bool_arg(call, "joiner"));
  // The key is checked before the account.
  auto psk = base64url_decode(psk_text);
  if (!psk || psk->size() != 32) return fail("invalid pairing key");
  noise::Key32 key{};
  std::copy(psk->begin(), psk->end(), key.begin());
  QUARN_TRY(auto dir, open_vault_dir(call.app(), account));
  auto mode = joiner ? SessionMode::kPairJoiner : SessionMode::kPairAcceptor;
  auto started = start_session(dir, mode, joiner, key, false, SessionDeps{&load_this_device});
  key.fill(0);
  if (!started) return fail(started.error());
  QUARN_TRY(auto inserted, insert_session(*sessions, std::move(started->session), started->frames));
  return session_open_json(inserted);
}

Result<std::string> session_feed_body(const fw::Invoke& call) {
  QUARN_TRY(auto sessions, sessions_state(call));
  QUARN_TRY(std::uint32_t id, fw::u32_arg(call, "session"));
  QUARN_TRY(auto frame_text, fw::string_arg(call, "frame"));
  // A frame that does not decode leaves the session as it was.
  QUARN_TRY(auto frame, base64url_decode(frame_text));
  StepParts parts;
  {
    std::lock_guard lock(sessions->lock);
    Session* session = session_lookup(sessions->map, id);
    if (session == nullptr) return fail("no such session");
    auto step = feed_session(*session, frame);
    if (!step) {
      if (auto gone = session_remove(sessions->map, id)) drop_session(std::move(*gone));
      return fail(step.error());
    }
    if (step->done) {
      if (auto gone = session_remove(sessions->map, id)) drop_session(std::move(*gone));
    }
    parts = step_parts(*step);
  }
  return session_feed_json(parts);
}

Result<std::string> pair_accept_body(const fw::Invoke& call) {
  QUARN_TRY(auto sessions, sessions_state(call));
  QUARN_TRY(std::uint32_t id, fw::u32_arg(call, "session"));
  StepParts parts;
  {
    std::lock_guard lock(sessions->lock);
    Session* session = session_lookup(sessions->map, id);
    if (session == nullptr) return fail("no such session");
    StepOutput step;
    Status accepted = accept_pairing(*session, step);
    // Accepted or not, the pairing ends here.
    session->ended = true;
    if (auto gone = session_remove(sessions->map, id)) drop_session(std::move(*gone));
    QUARN_TRY_STATUS(accepted);
    step.events.clear();
    step.done = true;
    parts = step_parts(step);
  }
  return session_feed_json(parts);
}

Status session_close_body(const fw::Invoke& call) {
  QUARN_TRY(auto sessions, sessions_state(call));
  QUARN_TRY(std::uint32_t id, fw::u32_arg(call, "session"));
  std::optional<Session> gone;
  {
    std::lock_guard lock(sessions->lock);
    gone = session_remove(sessions->map, id);
  }
  if (gone) drop_session(std::move(*gone));
  return {};
}

// Writes the account text as given, in place: created or truncated, 0666 before the umask, no sync,
// no temporary. Like the other vault files, a link or anything but a regular file at its place is
// refused, without blocking on a FIFO. The vault folder must be there already and be the user's own.
Status write_ble_account(const fs::path& base_dir, std::string_view account) {
  QUARN_TRY(auto dir, open_vault_base(base_dir, OwnDir::kIfExists));
  if (!dir) return fail(os_error_text(ENOENT));
  QUARN_TRY(auto file, open_own_file_at(dir.get(), std::string(kBleAccountFile), O_WRONLY | O_CREAT, 0666));
  if (::ftruncate(file.get(), 0) != 0) return fail(os_error_text(errno));
  QUARN_TRY_STATUS(write_all_fd(file.get(), account));
  if (::close(file.release()) != 0) return fail(os_error_text(errno));
  return {};
}

Status ble_start_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  {
    auto state = ble_state_lock();
    if (!state->base_dir) return fail("Bluetooth not set up");
    // An account folder another user planted is refused before anything is written.
    QUARN_TRY(auto dir, own_account_dir(*state->base_dir, account, OwnDir::kIfExists));
    QUARN_TRY_STATUS(write_ble_account(*state->base_dir, account));
    state->ble_account_dir = std::move(dir);
  }
  // The transport starts only once the state is unlocked: its queue takes the same lock.
  plugin_context(call.app()).transport.start();
  return {};
}

Status ble_stop_body(const fw::Invoke& call) {
  plugin_context(call.app()).transport.stop();
  stop_ble_sync();
  return {};
}

Status ble_nudge_body(const fw::Invoke& call) {
  plugin_context(call.app()).transport.nudge();
  return {};
}

Result<std::string> ble_status_body(const fw::Invoke& call) {
  // Asked without the state's lock: the transport's queue takes it.
  const BleTransport& transport = plugin_context(call.app()).transport;
  std::uint32_t nearby = transport.nearby();
  std::uint32_t radio = transport.radio();
  bool on = ble_wants();
  Json status = {{"nearby", nearby}, {"on", on}, {"radio", std::string(radio_name(radio))}, {"supported", true}};
  return to_response_json(status);
}

// The unlock-key commands run as tasks and wait on the native module without holding a thread.
void unlock_key_command(const fw::Invoke& call, std::string_view name, std::string_view key) {
  Json args = Json::object();
  if (!key.empty()) {
    auto value = fw::string_arg(call, key);
    if (!value) {
      call.responder().reject(value.error());
      return;
    }
    args[std::string(key)] = std::move(*value);
  }
  fw::Responder responder = call.responder();
  fw::bridge_call_then(&quarn_vault_call, name, args, [responder](fw::Answer answer) {
    if (answer.ok()) {
      responder.resolve(answer.value());
    } else {
      responder.reject(answer.error());
    }
  });
}

void unlock_key_status_run(const fw::Invoke& call) { unlock_key_command(call, "unlock_key_status", ""); }
void unlock_key_set_run(const fw::Invoke& call) { unlock_key_command(call, "unlock_key_set", "secret"); }
void unlock_key_get_run(const fw::Invoke& call) { unlock_key_command(call, "unlock_key_get", "reason"); }
void unlock_key_clear_run(const fw::Invoke& call) { unlock_key_command(call, "unlock_key_clear", ""); }

constexpr fw::CommandRow kCommands[] = {
    {"note", answered_null<note_body>},
    {"identity", answered<identity_body>},
    {"set_identity", answered_null<set_identity_body>},
    {"device", answered<device_body>},
    {"set_device", answered_null<set_device_body>},
    {"records", answered<records_body>},
    {"append", answered_null<append_body>},
    {"delete", answered_null<delete_body>},
    {"set_peers", answered_null<set_peers_body>},
    {"set_cuts", answered_null<set_cuts_body>},
    {"sync_open", answered<sync_open_body>},
    {"pair_open", answered<pair_open_body>},
    {"session_feed", answered<session_feed_body>},
    {"pair_accept", answered<pair_accept_body>},
    {"session_close", answered_null<session_close_body>},
    {"ble_start", answered_null<ble_start_body>},
    {"ble_stop", answered_null<ble_stop_body>},
    {"ble_nudge", answered_null<ble_nudge_body>},
    {"ble_status", answered<ble_status_body>},
    {"unlock_key_status", unlock_key_status_run, fw::Runs::kTask},
    {"unlock_key_set", unlock_key_set_run, fw::Runs::kTask},
    {"unlock_key_get", unlock_key_get_run, fw::Runs::kTask},
    {"unlock_key_clear", unlock_key_clear_run, fw::Runs::kTask},
};

}  // namespace

fw::CommandTable<> vault_command_table() { return fw::CommandTable<>(kCommands); }

std::string_view radio_name(std::uint32_t state) {
  switch (state) {
    case 2: return "unsupported";
    case 3: return "unauthorized";
    case 4: return "off";
    case 5: return "on";
    default: return "unknown";
  }
}

Result<fs::path> open_vault_dir(const fw::App& app, std::string_view account) {
  const auto& app_data = plugin_context(app).app_data;
  if (!app_data) return fail(std::string(kUnknownPath));
  return own_account_dir(*app_data / std::string(kVaultFolder), account, OwnDir::kIfExists);
}

Result<fs::path> vault_dir_to_delete(const fw::App& app, std::string_view account) {
  const auto& app_data = plugin_context(app).app_data;
  if (!app_data) return fail(std::string(kUnknownPath));
  const fs::path base = *app_data / std::string(kVaultFolder);
  QUARN_TRY(auto dir, vault_account_dir(base, account));
  QUARN_TRY_STATUS(open_vault_base(base, OwnDir::kIfExists));
  return dir;
}

namespace {

// The account "ble-account" names, read only from a vault folder of the user's own and only when that
// account's folder is not another user's; anything wrong leaves it unset.
std::optional<fs::path> stored_ble_account(const fs::path& base) {
  auto dir = open_vault_base(base, OwnDir::kIfExists);
  if (!dir.ok() || !*dir) return std::nullopt;
  auto text = read_own_file_at(dir->get(), std::string(kBleAccountFile));
  if (!text.ok() || !*text || !is_valid_utf8(**text)) return std::nullopt;
  auto account = own_account_dir(base, trim_white_space(**text), OwnDir::kIfExists);
  if (!account) return std::nullopt;
  return std::move(*account);
}

}  // namespace

void emit_ble_synced(const fw::App& app, std::uint64_t received, std::uint64_t sent) {
  Json payload = {{"received", received}, {"sent", sent}, {"t", "synced"}};
  (void)fw::emit_json_event(app, kBleEvent, payload);
}

Status vault_setup(const fw::App& app, VaultPluginContext context) {
  // The plug-in reaches device keys through the native module's flat entry, like every vault call: a
  // program that set no module gets the bare one, whose keychain cannot hold secrets.
  install_device_keys_entry(&quarn_vault_device_keys);
  app.manage_shared(std::make_shared<Sessions>());
  auto app_data = context.app_data;
  app.manage_shared(std::make_shared<VaultPluginContext>(std::move(context)));
  if (!app_data) return {};
  fs::path base = *app_data / std::string(kVaultFolder);
  auto state = ble_state_lock();
  // Anything wrong with "ble-account" leaves the account as it was, silently.
  if (auto dir = stored_ble_account(base)) state->ble_account_dir = std::move(*dir);
  state->base_dir = base;
  // The state outlives every application of the process, so the callback holds the application only
  // weakly: once it is gone, a finished Bluetooth sync is told to nobody.
  state->on_synced = [weak = fw::WeakApp(app)](std::uint64_t received, std::uint64_t sent) {
    if (auto alive = weak.lock()) emit_ble_synced(*alive, received, sent);
  };
  return {};
}

bool vault_invoke(const fw::Invoke& call, std::string_view command) {
  return fw::run_command(vault_command_table(), command, call);
}

fw::Plugin vault_plugin(const Paths& paths, BleTransport transport) {
  VaultPluginContext context{paths.app_data, transport};
  return fw::Plugin{std::string(kPluginName),
                    [context](const fw::App& app) { return vault_setup(app, context); }, vault_invoke};
}

}  // namespace quarn::vault
