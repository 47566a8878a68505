// The account-key commands on the plug-in's side: read the arguments, resolve the account folder,
// call the native module and shape its answer. They take no lock of the plug-in (the Stores table is
// never touched), and they wait on the module without holding a worker thread.
#include <utility>

#include "quarn/base/crypto.h"
#include "quarn/offline/offline_module.h"
#include "quarn/offline/key_commands.h"
#include "quarn/fw/bridge.h"
#include "quarn/offline/plugin.h"

namespace quarn::offline {
namespace {

using Shape = Result<std::string> (*)(const Json& answer);

// Drops whatever the module sent with its success: the page gets a plain JSON null.
Result<std::string> null_answer(const Json&) { return std::string("null"); }

// A string goes back out as JSON text, quoted and escaped, since resolve_json takes finished JSON.
// The error text leaves out the value it refused.
Result<std::string> key_answer(const Json& answer) {
  if (!answer.is_string()) return fail("not a key");
  return to_compact_json(answer);
}

// Answers the call once on each path: an argument or folder failure rejects and returns before the
// module is called, otherwise the callback answers later. shape sees only a successful answer and
// may still turn it into a rejection.
void run_key_command(const fw::Invoke& call, std::string_view name, bool with_ak, Shape shape) {
  auto account = fw::string_arg(call, "account");
  if (!account) {
    call.responder().reject(account.error());
    return;
  }
  std::optional<std::string> ak;
  if (with_ak) {
    auto value = fw::string_arg(call, "ak");
    if (!value) {
      call.responder().reject(value.error());
      return;
    }
    ak = std::move(*value);
  }
  auto dir = account_dir(call.app(), *account);
  if (!dir) {
    // The key has been read by now, so this early return has to wipe it too.
    if (ak) secure_wipe(*ak);
    call.responder().reject(dir.error());
    return;
  }
  Json args = key_args(*dir, *account);
  if (ak) {
    args["ak"] = std::move(*ak);
    secure_wipe(*ak);
  }
  // The callback runs after this function has returned, so it holds its own responder and never
  // the call reference.
  fw::Responder responder = call.responder();
  fw::bridge_call_then(&quarn_offline_call, name, args, [responder, shape](fw::Answer answer) {
    if (!answer.ok()) {
      responder.reject(answer.error());
      return;
    }
    auto shaped = shape(answer.value());
    if (shaped.ok()) {
      responder.resolve_json(shaped.value());
    } else {
      responder.reject(shaped.error());
    }
  });
  // The module's entry copies its texts before it returns, so args is no longer needed for the
  // answer. The with_ak test matters: without an "ak" member, [] would insert a null and get_ref
  // would throw.
  if (with_ak) secure_wipe(args["ak"].get_ref<std::string&>());
}

}  // namespace

Json key_args(const std::filesystem::path& dir, std::string_view account) {
  return Json{{"account", std::string(account)}, {"dir", dir.string()}};
}

// Checks supported, sealed, biometry and expires_at in that order and stops at the first fault.
// Fields beyond these four are dropped.
Result<std::string> key_status_answer(const Json& native) {
  if (!native.is_object()) return fail("invalid type: expected struct KeyStatus");
  OrderedJson out = OrderedJson::object();
  for (const char* field : {"supported", "sealed"}) {
    auto it = native.find(field);
    if (it == native.end()) return fail(std::string("missing field `") + field + "`");
    if (!it->is_boolean()) return fail(std::string("invalid type: field `") + field + "`, expected a boolean");
    out[field] = it->get<bool>();
  }
  auto biometry = native.find("biometry");
  if (biometry == native.end()) return fail("missing field `biometry`");
  if (!biometry->is_string()) return fail("invalid type: field `biometry`, expected a string");
  out["biometry"] = biometry->get<std::string>();
  // Absent and null both become null, so the page finds the field in each answer. 0 passes; -1 and
  // 1.5 are refused.
  auto expires = native.find("expires_at");
  if (expires == native.end() || expires->is_null()) {
    out["expires_at"] = nullptr;
  } else if (expires->is_number_unsigned() || (expires->is_number_integer() && expires->get<std::int64_t>() >= 0)) {
    out["expires_at"] = expires->get<std::uint64_t>();
  } else {
    return fail("invalid type: field `expires_at`, expected u64");
  }
  return to_compact_json(out);
}

void key_status_command(const fw::Invoke& call) { run_key_command(call, "key_status", false, key_status_answer); }
void key_seal_command(const fw::Invoke& call) { run_key_command(call, "key_seal", true, null_answer); }
void key_unseal_command(const fw::Invoke& call) { run_key_command(call, "key_unseal", false, key_answer); }
void key_drop_command(const fw::Invoke& call) { run_key_command(call, "key_drop", false, null_answer); }

}  // namespace quarn::offline
