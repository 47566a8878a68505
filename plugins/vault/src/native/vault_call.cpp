// The vault native module: its command table, the unlock key behind one flat entry with a text
// protocol, and the slot the context-free entries reach it through.
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "quarn/base/base64url.h"
#include "quarn/base/crypto.h"
#include "quarn/base/json.h"
#include "quarn/base/module_slot.h"
#include "quarn/base/no_destructor.h"
#include "quarn/base/utf8.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/native.h"
#include "quarn/vault/unlock_key.h"

namespace quarn::vault {
namespace {

using dispatch::NativeReply;

constexpr std::size_t kUnlockKeySize = 64;
constexpr std::string_view kUnlockLogCategory = unlock_key::kLogCategory;

// What a command body may use of the module.
struct CallContext {
  const unlock_key::UnlockKey& key;
  dispatch::Dispatcher* dispatcher;  // null: a module without prompts
  std::shared_ptr<const VaultModule> module;  // what a queued body keeps alive
};

struct ModuleCommand {
  std::string_view name;
  void (*run)(const CallContext& context, const std::string& json, NativeReply reply);
};

// The argument record's one text member. Errors are the decoder's descriptions.
Result<std::string> decode_text_member(const std::string& json, const char* member) {
  auto parsed = parse_json(json);
  if (!parsed) return fail("the arguments are not JSON: " + parsed.error());
  if (!parsed->is_object()) return fail("the arguments are not a JSON object");
  auto it = parsed->find(member);
  if (it == parsed->end()) return fail(std::string("missing member `") + member + "`");
  if (!it->is_string()) return fail(std::string("member `") + member + "` is not a string");
  return it->get<std::string>();
}

void unlock_key_status(const CallContext& context, const std::string&, NativeReply reply) {
  auto flags = context.key.status();
  reply.succeed_json(Json{{"available", flags.available}, {"on", flags.on}});
}

void unlock_key_set(const CallContext& context, const std::string& json, NativeReply reply) {
  auto secret = decode_text_member(json, "secret");
  if (!secret) return reply.fail(secret.error());
  // Unpadded base64url as written; padded and standard base64 are taken too.
  auto bytes = base64_decode_lenient(*secret);
  if (!bytes || bytes->size() != kUnlockKeySize) {
    if (bytes) secure_wipe(*bytes);
    return reply.fail("the unlock key is 64 bytes");
  }
  auto stored = context.key.set(*bytes);
  secure_wipe(*bytes);
  if (!stored) return reply.fail(stored.error().text());
  reply.succeed_null();
}

void unlock_key_get(const CallContext& context, const std::string& json, NativeReply reply) {
  auto reason = decode_text_member(json, "reason");
  if (!reason) return reply.fail(reason.error());
  auto job = [&key = context.key, keep = context.module, reason = std::move(*reason),
              reply = std::make_shared<NativeReply>(std::move(reply))]() mutable {
    auto opened = key.get(reason);
    if (!opened) return reply->fail(opened.error().text());
    std::string secret = base64url_encode(*opened);
    secure_wipe(*opened);
    reply->succeed_json(Json{{"secret", secret}});
    secure_wipe(secret);
  };
  // The prompt waits for a person: never on the caller's thread, which may be the main one.
  if (context.dispatcher != nullptr) return context.dispatcher->user_initiated_queue()->async(std::move(job));
  // A module without a dispatcher has no prompts either: get answers at once.
  job();
}

void unlock_key_clear(const CallContext& context, const std::string&, NativeReply reply) {
  context.key.clear();
  reply.succeed_null();
}

constexpr ModuleCommand kCommands[] = {
    {"unlock_key_status", unlock_key_status},
    {"unlock_key_set", unlock_key_set},
    {"unlock_key_get", unlock_key_get},
    {"unlock_key_clear", unlock_key_clear},
};

const ModuleCommand* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::shared_ptr<keychain::Keychain> keychain_or_none(std::shared_ptr<keychain::Keychain> keychain) {
  return keychain ? std::move(keychain) : keychain::unavailable_keychain();
}

std::shared_ptr<enclave::KeyStore> keys_or_none(std::shared_ptr<enclave::KeyStore> keys) {
  return keys ? std::move(keys) : enclave::unavailable_key_store();
}

VaultFacilities filled(VaultFacilities facilities) {
  facilities.keychain = keychain_or_none(std::move(facilities.keychain));
  facilities.enclave_keys = keys_or_none(std::move(facilities.enclave_keys));
  // A prompt must not wait on the caller's thread: without a queue to wait on there are no prompts.
  if (!facilities.dispatcher) facilities.local_auth = nullptr;
  return facilities;
}

// The entries may be called from platform threads until the process ends.
ModuleSlot<VaultModule>& slot() {
  static NoDestructor<ModuleSlot<VaultModule>> value;
  return *value;
}

// What the entries reach when no module is set: one without facilities, made on first use.
std::shared_ptr<VaultModule> bare_module() {
  static NoDestructor<std::shared_ptr<VaultModule>> bare(std::make_shared<VaultModule>(VaultFacilities{}));
  return *bare;
}

}  // namespace

VaultModule::VaultModule(VaultFacilities facilities)
    : facilities_(filled(std::move(facilities))),
      unlock_key_(std::make_unique<unlock_key::UnlockKey>(
          *facilities_.keychain, *facilities_.enclave_keys, facilities_.local_auth.get(),
          logging::Logger(facilities_.logging, facilities_.log_subsystem, std::string(kUnlockLogCategory)))) {
  start_transport();
}

void VaultModule::call(std::string_view command, std::string_view json, NativeReply reply) {
  const ModuleCommand* found = find_command(command);
  if (found == nullptr) return reply.fail("unknown command " + std::string(command));
  found->run(CallContext{*unlock_key_, facilities_.dispatcher.get(), weak_from_this().lock()}, std::string(json),
             std::move(reply));
}

Result<std::string> VaultModule::device_keys(std::string_view op, std::string_view account, std::string_view value) {
  return device_key_store::run(*facilities_.keychain, op, account, value);
}

std::shared_ptr<VaultModule> set_module(std::shared_ptr<VaultModule> module) {
  // The store reaches the keychain through the flat entry, which finds whichever module is set.
  install_device_keys_entry(&quarn_vault_device_keys);
  return slot().exchange(std::move(module));
}

std::shared_ptr<VaultModule> current_module() {
  if (auto module = slot().get()) return module;
  return bare_module();
}

}  // namespace quarn::vault

extern "C" void quarn_vault_call(const char* command, const char* json, void* ctx, ReplyCallback done) {
  if (done == nullptr) return;
  quarn::dispatch::NativeReply reply(ctx, done);
  try {
    std::string name = quarn::utf8_lossy(command != nullptr ? command : "");
    std::string args = quarn::utf8_lossy(json != nullptr ? json : "");
    quarn::vault::current_module()->call(name, args, std::move(reply));
  } catch (...) {
    // Nothing may cross the C boundary; a reply not yet moved answers the failure here.
    reply.fail("internal error: " + quarn::current_exception_text());
  }
}
