/*
 * Answers front-end lookups from a generated table, without copying the table itself. File and
 * page lookups both bisect by path and then test for equality, because the bisection yields the
 * first entry not less than the key. File contents are unpacked afresh on every call, while hashes
 * are handed out as views into the table.
 */
#include <brotli/decode.h>

#include <algorithm>

#include "quarn/frontend/table.h"

namespace quarn::frontend {
namespace {

class TableAssets final : public manifest::FrontEndAssets {
 public:
  explicit TableAssets(const EmbeddedTable& table) : table_(table) {}

  std::optional<Bytes> file(std::string_view path) const override {
    auto it = std::lower_bound(table_.files.begin(), table_.files.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == table_.files.end() || it->path != path) return std::nullopt;
    // One spare byte: a stream longer than recorded is caught instead of cut short.
    Bytes out(it->size + 1);
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t decoded = out.size();
    auto rc = BrotliDecoderDecompress(it->compressed.size(), reinterpret_cast<const uint8_t*>(it->compressed.data()),
                                      &decoded, out.data());
    // With 10 recorded, the buffer holds 11: an 11-byte result fails the comparison, a longer one
    // fails in the decoder.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size) return std::nullopt;
    out.resize(decoded);
    return out;
  }

  std::vector<std::string> paths() const override {
    std::vector<std::string> out;
    out.reserve(table_.files.size());
    for (const auto& f : table_.files) out.emplace_back(f.path);
    return out;
  }

  std::span<const std::string_view> global_script_hashes() const override { return table_.global_hashes; }

  std::span<const std::string_view> page_script_hashes(std::string_view path) const override {
    auto it = std::lower_bound(table_.pages.begin(), table_.pages.end(), path,
                               [](const PageHashes& p, std::string_view key) { return p.path < key; });
    if (it == table_.pages.end() || it->path != path) return {};
    return it->hashes;
  }

 private:
  const EmbeddedTable& table_;
};

}  // namespace

std::unique_ptr<manifest::FrontEndAssets> assets_from_table(const EmbeddedTable& table) {
  return std::make_unique<TableAssets>(table);
}

}  // namespace quarn::frontend
