// Sync throughput between two in-process devices (handshake, framing, verification, appends) next to
// what bounds it on this machine, measured in the same run: Ed25519 verification of the same signed
// texts (one per record) and raw ChaCha20-Poly1305 over the same number of bytes. Prints figures and a
// scaling row; asserts nothing. Usage: vault_bench [records...] [--body=BYTES] (defaults: 1000 10000;
// 1024-byte bodies).
#include <sodium.h>
#include <stdlib.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/framing.h"
#include "quarn/vault/session.h"
#include "quarn/vault/verify.h"

namespace fs = std::filesystem;
using namespace quarn;
using namespace quarn::vault;

namespace {

// Goes into both devices' identity.json and into every signed text, so the signatures and the
// folders name the same vault.
constexpr const char* kVault = "bench-vault";

// Does not return. Callers rely on that: they use the checked value on the next line with no other
// branch.
void die(const std::string& what) {
  std::fprintf(stderr, "vault_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Device secrets stay in device.json: the bench measures sync, not the keychain.
void file_only(const char* op, const char*, const char*, void* ctx, DeviceKeysReply done) {
  // Answers before returning: "available" succeeds with the text "false", and any other operation
  // fails with "off".
  done(ctx, std::string(op) == "available", std::string(op) == "available" ? "false" : "off");
}

// Keeps the keys in memory as well as in device.json, so records can be signed and peers listed
// without reading the folder back.
struct Device {
  std::string id;
  unsigned char sign_pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sign_sk[crypto_sign_SECRETKEYBYTES];
  noise::KeyPair link;
  fs::path dir;
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + p.string());
}

// Needs sodium_init() to have run. Leaves the folder without peers.json and records.jsonl, which
// run() adds once both devices' keys exist.
Device make_device(const fs::path& base, const std::string& id) {
  Device d;
  d.id = id;
  crypto_sign_keypair(d.sign_pk, d.sign_sk);
  d.link = noise::generate_keypair();
  d.dir = base / id / "acct";
  fs::create_directories(d.dir);
  Json record = {{"id", id},
                 {"name", id},
                 {"sign",
                  {{"publicKey", base64url_encode(std::span<const std::uint8_t>(d.sign_pk, 32))},
                   {"privateKey", base64url_encode(std::span<const std::uint8_t>(d.sign_sk, 64))}}},
                 {"link",
                  {{"publicKey", base64url_encode(d.link.public_key)},
                   {"privateKey", base64url_encode(d.link.private_key)}}}};
  write(d.dir / "device.json", to_compact_json(record));
  // The genesis id is the signing device and its sequence number, so it matches only while run()
  // names the source "src" and gives its key record s = 1.
  write(d.dir / "identity.json", to_compact_json(Json{{"id", kVault}, {"genesis", "src.1"}}));
  return d;
}

// The record must already hold s, t and b, plus k unless t is "key". The signed text takes the
// device id from d, not from the record's "d" field, so the two must be equal.
Json sign(const Device& d, Json record) {
  auto s = record["s"].get<std::uint64_t>();
  auto b = record["b"].get<std::string>();
  std::string text = record["t"] == "key" ? key_signed_text(kVault, d.id, s, b)
                                          : ops_signed_text(kVault, d.id, s, record["k"].get<std::string>(), b);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.sign_sk);
  record["sig"] = base64url_encode(std::span<const std::uint8_t>(sig, sizeof sig));
  return record;
}

// frame_bytes adds up the frames of both directions; received is the destination's count alone.
struct SyncFigures {
  double seconds = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t received = 0;
};

// Runs both sessions on one thread, passing frames through two queues in memory. Both folders must
// be complete before the call.
SyncFigures sync_once(const Device& src, const Device& dst) {
  auto a = start_session(src.dir, SessionMode::kSync, true, std::nullopt, false, SessionDeps{&load_this_device});
  auto b = start_session(dst.dir, SessionMode::kSync, false, std::nullopt, false, SessionDeps{&load_this_device});
  if (!a || !b) die("start: " + (a ? b.error() : a.error()));
  SyncFigures f;
  // The clock starts after both start_session calls, so the time covers feeding frames but not
  // opening the sessions.
  auto start = std::chrono::steady_clock::now();
  std::vector<Bytes> to_b = a->frames, to_a;
  bool a_done = false, b_done = false;
  // Takes the whole queue before feeding it, so the queue is empty again for the next turn;
  // replies collect in the other side's queue. Once set, done stays set.
  auto deliver = [&](std::vector<Bytes>& queue, Session& s, bool& done, std::vector<Bytes>& back) {
    auto frames = std::move(queue);
    queue.clear();
    for (const auto& frame : frames) {
      f.frame_bytes += frame.size();
      auto step = feed_session(s, frame);
      if (!step) die("sync: " + step.error());
      for (auto& out : step->out) back.push_back(std::move(out));
      done = done || step->done;
    }
  };
  // Empty queues on both sides also end the loop, since nothing could then make progress. A sync
  // that stops early this way shows up in run()'s check of the received count.
  while (!(a_done && b_done) && !(to_a.empty() && to_b.empty())) {
    deliver(to_b, b->session, b_done, to_a);
    deliver(to_a, a->session, a_done, to_b);
  }
  f.seconds = seconds_since(start);
  f.received = b->session.received;
  return f;
}

// Encrypts whole messages of 65519 bytes, each giving 65535 with its 16-byte tag, until the output
// reaches the target. The total rounds up: 100000 bytes take two messages, 131070 bytes.
double chacha_seconds(std::uint64_t bytes) {
  unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
  unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  crypto_aead_chacha20poly1305_ietf_keygen(key);
  std::vector<unsigned char> plain(65519, 0x5a), sealed(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (std::uint64_t n = 0; done < bytes; ++n) {
    // The counter fills the last 8 of the 12 nonce bytes, so no nonce repeats under this key.
    std::memcpy(nonce + 4, &n, sizeof n);
    unsigned long long out_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &out_len, plain.data(), plain.size(), nullptr, 0,
                                              nullptr, nonce, key);
    done += out_len;
  }
  // The volatile store uses the output, so the encryption cannot be dropped as dead work.
  volatile unsigned char sink = sealed[0];
  (void)sink;
  return seconds_since(start);
}

// Verifications per second of a signed record text like the ones synced.
double ed25519_verify_rate(const Device& d, std::size_t body) {
  // Sequence 2 is the first item record's number, so this is the very text run() signs for it.
  std::string text = ops_signed_text(kVault, d.id, 2, "item", std::string(body, 'x'));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.sign_sk);
  constexpr int kRounds = 4000;
  int good = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Counts successes rather than stopping at a failure, which leaves one check after the clock
    // has stopped.
    good += crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        d.sign_pk) == 0;
  }
  double secs = seconds_since(start);
  if (good != kRounds) die("verification failed");
  return kRounds / secs;
}

struct RunFigures {
  std::uint64_t records;
  double rate;
  double verify_rate;
};

// Builds both folders, syncs once, then measures the two bounds, since the cipher run needs the
// sync's frame byte count.
RunFigures run(std::uint64_t records, std::size_t body) {
  char tmpl[] = "/tmp/vault-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const fs::path base = tmpl;
  Device src = make_device(base, "src");
  Device dst = make_device(base, "dst");
  // Each list holds the other device's link key, not its signing key.
  write(src.dir / "peers.json", to_compact_json(Json::array({base64url_encode(dst.link.public_key)})));
  write(dst.dir / "peers.json", to_compact_json(Json::array({base64url_encode(src.link.public_key)})));

  // The genesis key record lists both; the destination holds only it.
  std::string devices = to_compact_json(Json{
      {"devices",
       {{{"id", "src"}, {"sign", base64url_encode(std::span<const std::uint8_t>(src.sign_pk, 32))}},
        {{"id", "dst"}, {"sign", base64url_encode(std::span<const std::uint8_t>(dst.sign_pk, 32))}}}}});
  // The signature covers the encoded device list, because b is already base64url when sign() reads
  // it.
  Json genesis = sign(src, Json{{"d", "src"}, {"s", 1}, {"t", "key"}, {"b", base64url_encode(devices)}});
  std::string src_log = to_compact_json(genesis) + "\n";
  std::string payload(body, 'x');
  // Sequence 1 is the genesis record, so 1000 records take numbers 2 to 1001.
  for (std::uint64_t s = 2; s <= records + 1; ++s) {
    src_log += to_compact_json(sign(src, Json{{"d", "src"}, {"s", s}, {"t", "ops"}, {"k", "item"}, {"b", payload}}));
    src_log += "\n";
  }
  write(src.dir / "records.jsonl", src_log);
  write(dst.dir / "records.jsonl", to_compact_json(genesis) + "\n");
  // Gives the log text back before the timed sync; clear() alone would keep the capacity.
  src_log.clear();
  src_log.shrink_to_fit();

  SyncFigures f = sync_once(src, dst);
  // The genesis record is not counted, as the destination already holds it.
  if (f.received != records) die("received " + std::to_string(f.received) + " of " + std::to_string(records));
  double raw = chacha_seconds(f.frame_bytes);
  double verify_rate = ed25519_verify_rate(src, body);
  double rate = static_cast<double>(records) / f.seconds;

  std::printf("vault sync: %llu records of %zu body bytes, %llu frame bytes\n",
              static_cast<unsigned long long>(records), body, static_cast<unsigned long long>(f.frame_bytes));
  std::printf("  sync               %10.3f s  %12.0f records/s  %10.2f MB/s\n", f.seconds, rate,
              f.frame_bytes / f.seconds / 1e6);
  // A ratio of 0.50x means the sync handled half as many records per second as bare verification.
  std::printf("  Ed25519 verification of the same texts     %12.0f per s   sync / verify rate %.2fx\n",
              verify_rate, rate / verify_rate);
  std::printf("  raw ChaCha20-Poly1305 over the same bytes  %10.3f s  %10.2f MB/s\n", raw,
              f.frame_bytes / raw / 1e6);
  std::printf("  sync / raw time    %10.1fx\n", f.seconds / raw);
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up does not stop the remaining sizes.
  fs::remove_all(base, ec);
  return {records, rate, verify_rate};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> counts;
  std::size_t body = 1024;
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg.rfind("--body=", 0) == 0) {
      body = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else {
      // Text that is not a number parses as 0, so a mistyped option ends in the usage message too.
      // A body size of 0 is accepted.
      counts.push_back(std::strtoull(arg.c_str(), nullptr, 10));
      if (counts.back() == 0) die("usage: vault_bench [records...] [--body=BYTES]");
    }
  }
  if (counts.empty()) counts = {1000, 10000};
  // Must precede the first key generation. A return of 1 means already initialised, so only
  // negative values are failures.
  if (sodium_init() < 0) die("libsodium");
  // Set before any session starts, because sessions load their device through load_this_device.
  set_device_keys_entry(&file_only);

  std::vector<RunFigures> figures;
  for (auto n : counts) figures.push_back(run(n, body));
  std::printf("scaling (records/s; relative to the first size; relative to Ed25519 verification)\n");
  for (const auto& f : figures) {
    // The first row's relative rate is 1.00x by definition; later rows near it mean throughput
    // holds as the log grows.
    std::printf("  %8llu records  %10.0f records/s  %6.2fx  %6.2fx\n", static_cast<unsigned long long>(f.records),
                f.rate, f.rate / figures.front().rate, f.rate / f.verify_rate);
  }
  // Linux reports ru_maxrss in KiB, hence the division. It is the peak of the whole process, not
  // of one size.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %ld MB\n", usage.ru_maxrss / 1024);
  return 0;
}
