#pragma once
// Devices, vaults and signed records for the session tests. Every device keeps its private keys in its
// own device.json (the keychain reports itself unusable while a KeychainOff is alive).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/vault/native.h"
#include "quarn/vault/noise.h"
#include "quarn/vault/session.h"

namespace quarn::vault::testing {

// Device keys answer "file only" for as long as this lives.
class KeychainOff {
 public:
  KeychainOff();
  ~KeychainOff();
  KeychainOff(const KeychainOff&) = delete;
  KeychainOff& operator=(const KeychainOff&) = delete;
};

// The vault module the flat entries reach, for as long as this lives; the previous one comes back.
class ScopedModule {
 public:
  explicit ScopedModule(VaultFacilities facilities)
      : module_(std::make_shared<VaultModule>(std::move(facilities))), previous_(set_module(module_)) {}
  ~ScopedModule() { set_module(std::move(previous_)); }
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;
  VaultModule& module() const { return *module_; }

 private:
  std::shared_ptr<VaultModule> module_;
  std::shared_ptr<VaultModule> previous_;
};

struct SignKey {
  Bytes public_key;  // 32
  Bytes secret_key;  // 64
  std::string public_text() const { return base64url_encode(public_key); }
};
SignKey make_sign_key();

struct Device {
  std::string id;
  SignKey sign;
  noise::KeyPair link;
  std::filesystem::path dir;  // the account's vault folder

  std::string link_public_text() const { return base64url_encode(link.public_key); }
  // Writes device.json with both private keys.
  void write_device_file() const;
  void write_identity(const std::string& vault_id, const std::string& genesis) const;
  void write_peers(const std::vector<const Device*>& peers) const;
  void write_records(const std::vector<Json>& records) const;
  std::vector<Json> records() const;
  // records.jsonl's lines as a set, to compare logs whose order may differ.
  std::multiset<std::string> record_lines() const;
};

// What a session of a device made here uses: device keys find its keys, writes go to the system.
SessionDeps device_deps();

// A device with fresh keys whose account folder is base/<name>/vault/acct; device.json is written.
Device make_device(const std::filesystem::path& base, const std::string& id);

// Signed records. devices: (id, sign key) pairs listed by a key record.
Json key_record(const Device& writer, const std::string& vault_id, std::uint64_t s,
                const std::vector<std::pair<std::string, const SignKey*>>& devices);
Json ops_record(const Device& writer, const std::string& vault_id, std::uint64_t s, const std::string& body,
                const std::string& k = "k");
// Signs the record's fields again after a test changed them.
Json resign(Json record, const SignKey& key, const std::string& vault_id);

// Two sessions wired back to back: each side's frames go to the other in order.
struct Wire {
  struct Side {
    Session* session = nullptr;
    std::vector<std::size_t> sizes;  // every frame this side sent, in order
    std::vector<SessionEvent> events;
    bool done = false;
    std::string error;
  };
  Side a, b;
  std::vector<Bytes> to_a, to_b;

  Wire(Session& first, Session& second) {
    a.session = &first;
    b.session = &second;
  }
  // Queues frames that a side sent outside a feed (first frames, accept_pairing's).
  void sent_by_a(const std::vector<Bytes>& frames);
  void sent_by_b(const std::vector<Bytes>& frames);
  // Delivers until nothing is in flight, a side fails, or max_rounds pass.
  void run(int max_rounds = 1000);
};

// Two sessions already in Transport (a raw XX handshake between fresh keys), for framing tests.
struct TransportPair {
  Session a, b;
};
TransportPair transport_pair(SessionMode mode = SessionMode::kSync);

std::string sizes_text(const std::vector<std::size_t>& sizes);

}  // namespace quarn::vault::testing
