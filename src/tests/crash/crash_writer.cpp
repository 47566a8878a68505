// Writes one kind of file in a loop until it is killed; the crash-consistency test kills it at random
// points and checks what is left on disk.
//   crash_writer json|records|offline|manifests|key|exports <folder>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quarn/autofill/host_manifests.h"
#include "quarn/base/json.h"
#include "quarn/offline/account_key.h"
#include "quarn/offline/store_ops.h"
#include "quarn/offline/record_store.h"
#include "quarn/shell/exports.h"
#include "quarn/vault/files.h"
#include "quarn/vault/records.h"

namespace fs = std::filesystem;

namespace {

// A value whose every padding character and length follow from n, so a torn file cannot pass.
quarn::Json json_value(std::uint64_t n) {
  return quarn::Json{{"n", n}, {"pad", std::string(20000 + (n % 7) * 3000, static_cast<char>('a' + n % 26))}};
}

quarn::Json record(std::uint64_t s) {
  return quarn::Json{{"b", std::string(500 + (s % 5) * 400, 'b')}, {"d", "dev"}, {"k", "k"},
                     {"s", s},       {"sig", "sig"},                          {"t", "ops"}};
}

// Bytes whose length and every byte follow from n (the first eight hold n itself).
quarn::Bytes numbered_bytes(std::uint64_t n, std::size_t size) {
  quarn::Bytes out(size, static_cast<std::uint8_t>(n * 31 + 7));
  for (std::size_t i = 0; i < 8 && i < size; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// Tells the test, once, that a first write is complete; from then on every kill lands mid-loop.
void ready(std::uint64_t n) {
  if (n != 1) return;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "crash_writer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: crash_writer json|records|offline|manifests|key|exports <folder>");
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "json") {
    for (std::uint64_t n = 1;; ++n) {
      if (auto st = quarn::vault::write_json_atomic(dir / "peers.json", json_value(n)); !st) return fail(st.error());
      ready(n);
    }
  }
  if (mode == "records") {
    // Continues the log that earlier runs left, one device's sequence numbers in order.
    std::uint64_t next = 1;
    std::uint64_t written = 0;
    if (auto stored = quarn::vault::read_records(dir); stored.ok() && !stored->empty()) {
      next = stored->back()["s"].get<std::uint64_t>() + 1;
    }
    for (;; ++next) {
      std::vector<quarn::Json> batch{record(next)};
      if (auto st = quarn::vault::append_records(dir, batch); !st) return fail(st.error());
      ready(++written);
    }
  }
  if (mode == "offline") {
    auto store = quarn::offline::open_store(dir);
    if (!store) return fail(store.error());
    // From 0: the first put is a blob, so a blob row is whole before the test is told "ready" and
    // every round has one to check, however slowly the writer runs.
    for (std::uint64_t n = 0;; ++n) {
      // Small values live in the row, large ones in blob files; each key moves between the two.
      const std::size_t size = n % 2 ? 100 : (1u << 20) + 4096;
      quarn::Bytes value(size, static_cast<std::uint8_t>(n));
      auto st = quarn::offline::store_put(*store, "t", "k" + std::to_string(n % 4), value, false);
      if (!st) return fail(st.error());
      ready(n);
    }
  }
  if (mode == "manifests") {
    // The executable's path changes the manifest's length from one write to the next.
    for (std::uint64_t n = 1;; ++n) {
      quarn::autofill::write_native_messaging_manifests("/opt/" + std::string(n % 97, 'q') + "/quarnhaven", dir);
      ready(n);
    }
  }
  if (mode == "key") {
    for (std::uint64_t n = 1;; ++n) {
      // A sealed key's length varies with the curve point's encoding; so does this one's.
      if (auto written = quarn::offline::write_key_file(dir, numbered_bytes(n, 97 + n % 3 * 16)); !written) {
        return fail(written.error().text());
      }
      ready(n);
    }
  }
  if (mode == "exports") {
    // An export in chunks of several sizes (through the buffer and straight through), then a backup.
    for (std::uint64_t n = 1;; ++n) {
      const quarn::Bytes data = numbered_bytes(n, (3u << 20) + n % 5 * 70001);
      auto temp = quarn::shell::create_pending_file(dir / "export.zip");
      if (!temp) return fail(temp.error());
      quarn::shell::OpenExport entry(std::move(temp->fd), temp->path, dir / "export.zip");
      const std::size_t sizes[] = {1000, 700000, 5, 2u << 20};
      for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        const std::size_t take = std::min(sizes[i % 4], data.size() - at);
        if (auto st = quarn::shell::append_to_export(entry, std::span(data).subspan(at, take)); !st) return fail(st.error());
        at += take;
      }
      if (auto st = quarn::shell::finish_export(entry); !st) return fail(st.error());
      const quarn::Bytes backup = numbered_bytes(n, 200000 + n % 7 * 1000);
      auto st = quarn::shell::write_backup_file(dir / "quarn-vault.quarnvault",
                                                std::string_view(reinterpret_cast<const char*>(backup.data()), backup.size()));
      if (!st) return fail(st.error());
      ready(n);
    }
  }
  return fail("unknown mode " + mode);
}
