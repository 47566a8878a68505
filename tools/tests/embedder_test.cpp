/*
 * Tests the embedder from script extraction to the served table. The first tests feed literal HTML
 * and folders to the embedder's functions. The later ones read the table generated from the
 * fixture folder and compare it with what those same functions and the files on disk give now. The
 * last one does the same for the program's own pages, taking the unpacked HTML as the source of
 * the expected hashes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarn/base/crypto.h"
#include "quarn/embedder/generate.h"
#include "quarn/embedder/html_scripts.h"
#include "quarn/frontend/table.h"
#include "quarn/testing/matchers.h"

namespace quarn::frontend {
const EmbeddedTable& fixture_table();
}

namespace quarn::embedder {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(QUARN_SOURCE_DIR) / "tools/tests/fixture";

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs. A
// file that cannot be opened yields empty bytes, not an error.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  return Bytes(s.begin(), s.end());
}

TEST(InlineScripts, FindsTheBodiesThePolicyHashes) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> want;
  };
  // Bodies are expected verbatim, newlines included, since a hash covers the exact text. An empty
  // body still counts as a script, and an unterminated one runs to the end of the input. In the
  // last case the first closing tag wins even inside a JavaScript string, so the body is a single
  // quote character.
  const Case cases[] = {
      {"plain", "<p><script>a()</script><script>\nb()\n</script>", {"a()", "\nb()\n"}},
      {"external skipped", R"(<script src="x.js"></script><script defer SRC=y.js></script>)", {}},
      {"upper case and spaced close", "<SCRIPT type=module>m()</SCRIPT >", {"m()"}},
      {"quoted > in an attribute", R"(<script data-a="1>2" data-b='>'>q()</script>)", {"q()"}},
      {"src only as a value", R"(<script data-x="src">s()</script>)", {"s()"}},
      {"commented out", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
      {"not a script tag", "<scripts>x</scripts><scriptx>y</scriptx>", {}},
      {"empty body", "<script></script>", {""}},
      {"unterminated", "<script>tail(", {"tail("}},
      {"close inside a string ends it", R"(<script>"</script>"</script>)", {"\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inline_scripts(c.html), c.want) << c.name;
  }
}

TEST(InlineScripts, HashIsThePolicyForm) {
  // The example of the policy standard, and the empty script.
  EXPECT_EQ(csp_hash("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  const std::string empty = csp_hash("");
  EXPECT_EQ(empty, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 32 digest bytes make 44 base64 characters; the 7 of "sha256-" and two quotes bring it to 53.
  EXPECT_EQ(empty.size(), 53u);
}

TEST(CollectFrontEnd, RefusesAMissingOrEmptyFolder) {
  EXPECT_THAT(collect_front_end(kFixture / "no-such-folder"), ::testing::Not(IsOk()));
  const fs::path empty = fs::path(QUARN_BINARY_DIR) / "embedder-test-empty";
  // Clears what an earlier run may have left. The nested folder shows that directories alone do
  // not count as files.
  fs::remove_all(empty);
  fs::create_directories(empty / "sub");
  auto got = collect_front_end(empty);
  ASSERT_THAT(got, ::testing::Not(IsOk()));
  EXPECT_EQ(got.error(), empty.string() + ": no files");
}

TEST(CollectFrontEnd, KeysAreAbsoluteSortedPaths) {
  auto files = collect_front_end(kFixture);
  ASSERT_THAT(files, IsOk());
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // Byte order, as the table's bisection compares: the space in "a b.txt" sorts before
  // "bytes.bin", and the UTF-8 name stays undecoded.
  const std::vector<std::string> want = {"/app/boot.js", "/app/empty/index.html", "/docs/a b.txt",
                                         "/docs/bytes.bin", "/docs/caf\xc3\xa9.txt", "/index.html"};
  EXPECT_EQ(paths, want);
}

// The fixture folder went through the embedder at build time; the generated table must give back
// every file byte for byte and the hashes of the scripts as they are in the pages.
TEST(GeneratedTable, GivesBackEveryFileUnchanged) {
  auto assets = frontend::assets_from_table(frontend::fixture_table());
  auto files = collect_front_end(kFixture);
  ASSERT_THAT(files, IsOk());
  std::vector<std::string> want_paths;
  for (const auto& f : *files) {
    want_paths.push_back(f.path);
    auto got = assets->file(f.path);
    ASSERT_TRUE(got.has_value()) << f.path;
    // The leading slash has to go: joining an absolute path with operator/ would discard kFixture.
    EXPECT_EQ(*got, read_bytes(kFixture / f.path.substr(1))) << f.path;
  }
  EXPECT_EQ(assets->paths(), want_paths);
}

TEST(GeneratedTable, MatchesPathsExactly) {
  auto assets = frontend::assets_from_table(frontend::fixture_table());
  // Lookup is plain string equality: no percent or plus decoding, no case folding, no dot-segment
  // resolution and no index page for a folder.
  for (const char* path : {"index.html", "/index.html/", "/Index.html", "/docs/a%20b.txt", "/docs/a+b.txt",
                           "/app/../index.html", "/app/", "", "/"}) {
    EXPECT_FALSE(assets->file(path).has_value()) << path;
  }
  EXPECT_TRUE(assets->file("/docs/a b.txt").has_value());
}

TEST(GeneratedTable, CarriesThePageAndGlobalHashes) {
  auto assets = frontend::assets_from_table(frontend::fixture_table());
  // Order matters here, as the hashes are compared in page order. The second script splits its
  // closing tag in two, so the literal does not end the body early.
  const std::vector<std::string> page = {csp_hash("import \"/app/boot.js\";"),
                                         csp_hash("const q = \"</scrip\" + \"t>\";")};
  auto got = assets->page_script_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), page);
  // A page without inline scripts and a path that is no page both give an empty span.
  EXPECT_TRUE(assets->page_script_hashes("/app/empty/index.html").empty());
  EXPECT_TRUE(assets->page_script_hashes("/app/boot.js").empty());

  const std::string boot = csp_hash("console.log(\"boot\");\n");
  auto global = assets->global_script_hashes();
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0], boot);
  std::vector<std::string> all = page;
  // The combined list puts global hashes ahead of the page's own.
  all.insert(all.begin(), boot);
  EXPECT_EQ(assets->script_hashes("/index.html"), all);
}

TEST(GeneratedTable, AStreamThatDisagreesWithItsLengthReadsAsMissing) {
  const auto& table = frontend::fixture_table();
  auto it = std::find_if(table.files.begin(), table.files.end(),
                         [](const frontend::EmbeddedFile& f) { return f.path == "/index.html"; });
  ASSERT_NE(it, table.files.end());
  // Both sizes get past the decoder and fail on the length comparison. If the page is 100 bytes, a
  // record of 99 gives a 100-byte buffer that the stream just fills, and 100 is not 99.
  for (std::size_t size : {it->size - 1, it->size + 1}) {
    const frontend::EmbeddedFile file[] = {{it->path, size, it->compressed}};
    const frontend::EmbeddedTable broken{file, {}, {}};
    EXPECT_FALSE(frontend::assets_from_table(broken)->file("/index.html").has_value()) << size;
  }
  // Half a stream makes the decoder itself report failure, although the recorded length is right.
  // The temporary table below lives until the end of the full expression, so the provider's
  // reference stays valid during the call.
  const frontend::EmbeddedFile cut[] = {{it->path, it->size, it->compressed.substr(0, it->compressed.size() / 2)}};
  EXPECT_FALSE(frontend::assets_from_table(frontend::EmbeddedTable{cut, {}, {}})->file("/index.html").has_value());
}

// The program's own front end: the window pages are there and their policies admit their scripts.
TEST(EmbeddedFrontEnd, HasTheWindowPagesWithTheirScriptHashes) {
  auto assets = frontend::embedded_front_end();
  for (const char* path : {"/mail/index.html", "/vault/index.html", "/present/index.html", "/404.html"}) {
    auto file = assets->file(path);
    ASSERT_TRUE(file.has_value()) << path;
    std::string_view html(reinterpret_cast<const char*>(file->data()), file->size());
    std::vector<std::string> want;
    // Expected hashes come from the unpacked page, so editing a page needs no change here.
    for (const auto& script : inline_scripts(html)) want.push_back(csp_hash(script));
    auto got = assets->page_script_hashes(path);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << path;
  }
}

}  // namespace
}  // namespace quarn::embedder
