/*
 * Pins down the text-level rules between the app's pages and the native side: how URLs, asset
 * paths, command names, request bodies and dropped file lists are read, and how the scripts sent
 * to a page are spelled. The tests call plain functions with literal input, so no window or web
 * view takes part. TableAssets stands behind serve_asset as an in-memory file table, and its
 * numbered policies show when a policy was asked for.
 */
#include "quarn/fw/gtk/wire.h"

#include <gtest/gtest.h>

#include <map>

namespace quarn::fw::gtk {
namespace {

// Files from a table; each policy names its page and counts the responses, so a test sees which
// page's policy a response carries and that it asked once per response.
class TableAssets : public AssetProvider {
 public:
  explicit TableAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  // Exact lookup with no fallback of its own; nullopt reports a missing file, which is what leads
  // serve_asset to the 404 page.
  std::optional<Bytes> file(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  // The counter goes up before it is printed, so the first policy of a fresh table ends in "#1".
  // It is mutable because this method is const.
  std::string page_policy(std::string_view path) const override {
    return "policy of " + std::string(path) + " #" + std::to_string(++policies_);
  }
  std::optional<Image> default_window_icon() const override { return std::nullopt; }

 private:
  std::map<std::string, std::string> files_;
  mutable int policies_ = 0;
};

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A relative path joins the app origin with one slash, whether or not it brings its own. Input
// with a scheme passes through unchanged, even "about:blank", which has no "//".
TEST(WireTest, WindowUrls) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (auto c : std::initializer_list<Case>{
           {"mail/", "quarn://localhost/mail/"},
           {"/vault/", "quarn://localhost/vault/"},
           {"", "quarn://localhost/"},
           {"https://example.com/x", "https://example.com/x"},
           {"about:blank", "about:blank"},
       }) {
    EXPECT_EQ(resolve_window_url(c.in), c.out) << c.in;
  }
}

// Only a trailing slash adds index.html, so "/mail" stays a plain file name. The query is cut off
// before the lookup.
TEST(WireTest, AssetPaths) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (auto c : std::initializer_list<Case>{
           {"/mail/", "/mail/index.html"},
           {"/", "/index.html"},
           {"/app.js?v=3", "/app.js"},
           {"/a%20b.js", "/a%20b.js"},  // no percent-decoding: the table matches exactly
           {"/mail", "/mail"},
       }) {
    EXPECT_EQ(asset_path_for(c.in), c.out) << c.in;
  }
  // The extension is compared without regard to case.
  EXPECT_EQ(mime_for_path("/x/app.JS"), "text/javascript");
  EXPECT_EQ(mime_for_path("/mail/index.html"), "text/html");
  EXPECT_EQ(mime_for_path("/m.wasm"), "application/wasm");
  EXPECT_EQ(mime_for_path("/noext"), "application/octet-stream");
  // The dot must be in the last path segment: ".v2" belongs to a directory and gives no type.
  EXPECT_EQ(mime_for_path("/dir.v2/noext"), "application/octet-stream");
}

TEST(WireTest, ServesPagesWithTheirPolicyAndFallsBackTo404Page) {
  TableAssets context({{"/mail/index.html", "<p>mail</p>"}, {"/app.js", "1"}, {"/404.html", "<p>gone</p>"}});

  auto page = serve_asset(context, "/mail/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(text(page.body), "<p>mail</p>");
  ASSERT_TRUE(page.csp);
  EXPECT_EQ(*page.csp, "policy of /mail/index.html #1");
  // The same page under its full name: the second request must draw policy #2, so a policy kept
  // from the first would fail here.
  auto again = serve_asset(context, "/mail/index.html");
  ASSERT_TRUE(again.csp);
  EXPECT_NE(*again.csp, *page.csp) << "each response asks for its own policy";

  auto script = serve_asset(context, "/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_FALSE(script.csp);

  auto missing = serve_asset(context, "/nope/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(text(missing.body), "<p>gone</p>");
  ASSERT_TRUE(missing.csp);
  // Only the prefix is compared, so the check does not depend on how many policies were handed out
  // before.
  EXPECT_EQ(missing.csp->rfind("policy of /404.html #", 0), 0u) << "the 404 page's own policy: " << *missing.csp;

  // Without even a 404 page the status is still 404, and there is no policy to send.
  TableAssets bare({});
  auto nothing = serve_asset(bare, "/mail/");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_FALSE(nothing.csp);
}

// The leading slash and the query are dropped and escapes are decoded: %3A becomes ":" and %7C
// becomes "|".
TEST(WireTest, CommandPaths) {
  EXPECT_EQ(command_from_ipc_path("/plugin%3Aquarn-offline%7Cstore_get").value_or("?"), "plugin:quarn-offline|store_get");
  EXPECT_EQ(command_from_ipc_path("/open_vault").value_or("?"), "open_vault");
  EXPECT_EQ(command_from_ipc_path("/open_vault?x=1").value_or("?"), "open_vault");
  // In order: an empty name, two escapes cut short, digits that are not hex, an encoded NUL, and
  // bytes that are not UTF-8.
  for (std::string_view bad : {"/", "/%", "/%4", "/%zz", "/a%00b", "/%ff%fe"}) {
    EXPECT_FALSE(command_from_ipc_path(bad)) << bad;
  }
}

// Both the calling frame's origin and the top page must belong to the app, and the host must match
// in full rather than as a prefix. A missing or "null" origin counts as foreign.
TEST(WireTest, OnlyTheAppOriginIsLocal) {
  struct Case {
    std::optional<std::string> origin;
    std::string_view top;
    bool local;
  };
  for (const auto& c : std::vector<Case>{
           {"quarn://localhost", "quarn://localhost/mail/", true},
           {"quarn://localhost", "http://example.test/", false},  // app frame inside a foreign page
           {"http://example.test", "quarn://localhost/mail/", false},  // foreign frame inside the app
           {"null", "quarn://localhost/mail/", false},
           {std::nullopt, "quarn://localhost/mail/", false},
           {"quarn://localhost.evil", "quarn://localhost.evil/", false},
       }) {
    EXPECT_EQ(is_local_call(c.origin, c.top), c.local) << c.origin.value_or("(none)") << " in " << c.top;
  }
}

TEST(WireTest, RequestBodies) {
  auto json = parse_ipc_body("application/json", Bytes{'{', '"', 'a', '"', ':', '1', '}'});
  ASSERT_TRUE(json);
  EXPECT_EQ(std::get<Json>(*json), (Json{{"a", 1}}));

  // No body at all reads as an empty object, so a command without arguments need not send "{}".
  auto empty = parse_ipc_body("application/json", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Json>(*empty), Json::object());

  // The content type matches without regard to case or parameters, and the bytes arrive untouched,
  // zero included.
  Bytes raw{0, 1, 0xff, '{'};
  auto bytes = parse_ipc_body("Application/Octet-Stream; foo=bar", raw);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<Bytes>(*bytes), raw);

  auto broken = parse_ipc_body("application/json", Bytes{'{', 'x'});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("invalid request body: ")) << broken.error();

  std::string deep(200, '[');
  auto too_deep = parse_ipc_body("application/json", Bytes(deep.begin(), deep.end()));
  EXPECT_FALSE(too_deep);
}

// Comment lines, other schemes, foreign hosts and paths with an encoded NUL are skipped without
// spoiling the rest. An empty host and "localhost" both mean this machine, and the last line needs
// no line end.
TEST(WireTest, UriListsGiveLocalPaths) {
  auto paths = paths_from_uri_list(
      "# comment\r\nfile:///home/u/a%20b.txt\r\nhttps://example.com/x\r\nfile://localhost/tmp/c\r\n"
      "file://otherhost/d\r\nfile:///e%00f\r\nfile:///last");
  std::vector<std::filesystem::path> expected{"/home/u/a b.txt", "/tmp/c", "/last"};
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

TEST(WireTest, ScriptsCarryPayloadsAsStrings) {
  std::string script = event_script("ping", R"({"t":"</script>\u2028"})", {3, 9});
  EXPECT_EQ(script,
            "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.deliverEvent(\"ping\",JSON.parse("
            "\"{\\\"t\\\":\\\"</script>\\\\u2028\\\"}\"),[3,9]);");
  // The largest 64-bit handler id must be written out as a full unsigned decimal.
  EXPECT_EQ(event_script("e", "null", {0, 10, 18446744073709551615u}),
            "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.deliverEvent(\"e\",JSON.parse(\"null\"),"
            "[0,10,18446744073709551615]);");
  EXPECT_EQ(event_script("e", "1", {}),
            "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.deliverEvent(\"e\",JSON.parse(\"1\"),[]);");
  // A payload that is not JSON stays a string literal: it cannot close the call and run as code.
  std::string hostile = channel_script(7, "1);alert(1);(\"");
  EXPECT_EQ(hostile,
            "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.deliverChannel(7,JSON.parse("
            "\"1);alert(1);(\\\"\"));");
  EXPECT_EQ(channel_release_script(4), "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.releaseChannel(4);");
}

// The placeholder must be gone from the whole script, and punctuation in the key must arrive
// unaltered.
TEST(WireTest, BridgeCarriesTheInvokeKey) {
  std::string script = bridge_script("abc.DEF:12345678901+");
  EXPECT_EQ(script.find("__QUARN_INVOKE_KEY__"), std::string::npos);
  EXPECT_NE(script.find("const invokeKey = \"abc.DEF:12345678901+\";"), std::string::npos);
}

}  // namespace
}  // namespace quarn::fw::gtk
