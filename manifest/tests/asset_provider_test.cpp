// The application context as the framework's asset provider: files by exact path, each page's
// policy with its own hashes and a fresh nonce, and the default window icon.
#include "quarn/manifest/asset_provider.h"

#include <gtest/gtest.h>

#include <map>

namespace quarn::manifest {
namespace {

class TableAssets : public FrontEndAssets {
 public:
  explicit TableAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  // Looks up the exact key, with no percent-decoding and no index file for a directory; the path
  // test relies on this.
  std::optional<Bytes> file(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  std::vector<std::string> paths() const override { return {}; }
  std::span<const std::string_view> global_script_hashes() const override { return kGlobal; }
  std::span<const std::string_view> page_script_hashes(std::string_view path) const override {
    if (path == "/mail/index.html") return kMail;
    return {};
  }

 private:
  static constexpr std::string_view kGlobal[] = {"'sha256-global='"};
  static constexpr std::string_view kMail[] = {"'sha256-mail='"};
  std::map<std::string, std::string> files_;
};

// Sends the files through build_app_context, then moves the context into a shared pointer, the
// form ContextAssets takes.
ContextAssets assets_with(std::map<std::string, std::string> files) {
  auto context = build_app_context(std::make_unique<TableAssets>(std::move(files)));
  EXPECT_TRUE(context) << context.error();
  return ContextAssets(std::make_shared<const AppContext>(std::move(*context)));
}

// The marker keeps a missing file apart from an empty one, which would give an empty string.
std::string text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

TEST(ContextAssets, FilesByExactPath) {
  // The second key contains a literal %20. It must be found as written, while its decoded form and
  // the bare directory find nothing.
  auto assets = assets_with({{"/mail/index.html", "<p>mail</p>"}, {"/a%20b.js", "1"}});
  EXPECT_EQ(text(assets.file("/mail/index.html")), "<p>mail</p>");
  EXPECT_EQ(text(assets.file("/a%20b.js")), "1");
  EXPECT_EQ(text(assets.file("/a b.js")), "<none>");
  EXPECT_EQ(text(assets.file("/mail/")), "<none>");
}

TEST(ContextAssets, EachPageGetsItsOwnHashesAndAFreshNonce) {
  auto assets = assets_with({{"/mail/index.html", "<p>mail</p>"}, {"/404.html", "<p>gone</p>"}});
  std::string page = assets.page_policy("/mail/index.html");
  // The expected text stops inside the nonce, since its value changes with each call. It also
  // fixes the order: configured sources, global hashes, page hashes, nonce.
  EXPECT_NE(page.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-global=' 'sha256-mail=' 'nonce-"), std::string::npos)
      << page;
  EXPECT_NE(assets.page_policy("/mail/index.html"), page) << "each response draws its own nonce";

  std::string missing = assets.page_policy("/404.html");
  // Here the nonce follows the global hash directly, so a page hash in between would break the
  // match.
  EXPECT_NE(missing.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-global=' 'nonce-"), std::string::npos);
  EXPECT_EQ(missing.find("'sha256-mail='"), std::string::npos) << "another page's hashes do not apply";
}

TEST(ContextAssets, TheDefaultIconIsTheContexts) {
  auto context = build_app_context(std::make_unique<TableAssets>(std::map<std::string, std::string>{}));
  ASSERT_TRUE(context) << context.error();
  auto shared = std::make_shared<const AppContext>(std::move(*context));
  // This ContextAssets is a temporary that is gone after the statement, yet the icon is still read
  // below; shared keeps the context available for the comparison.
  auto icon = ContextAssets(shared).default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, shared->default_icon.width);
  EXPECT_EQ(icon->height, shared->default_icon.height);
  // Four bytes per pixel. A wrong size stops the test before the pixels are compared.
  ASSERT_EQ(icon->rgba.size(), static_cast<size_t>(icon->width) * icon->height * 4);
  EXPECT_TRUE(std::equal(icon->rgba.begin(), icon->rgba.end(), shared->default_icon.rgba.begin()));
  EXPECT_GT(icon->width, 0u);
}

TEST(ContextAssets, WithoutAContextThereIsNothingToServe) {
  // A null context is an accepted state: files and icon are absent, and the policy is an empty
  // string.
  ContextAssets none(nullptr);
  EXPECT_FALSE(none.file("/mail/index.html").has_value());
  EXPECT_EQ(none.page_policy("/mail/index.html"), "");
  EXPECT_FALSE(none.default_window_icon().has_value());
}

}  // namespace
}  // namespace quarn::manifest
