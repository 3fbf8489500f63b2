#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <brotli/encode.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app_context.h"
#include "assets.h"
#include "vory/base/base64.h"

namespace vory::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string brotli(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64::encode({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

// A small table built the way the packer builds one, from files given as text.
class Table {
 public:
  explicit Table(std::map<std::string, std::string> files,
                 std::map<std::string, std::vector<std::string>> inline_hashes = {}) {
    for (auto& [key, bytes] : files) {
      raw_[key] = bytes;
      compressed_.push_back(brotli(bytes));
      entries_.push_back({keys_.emplace_back(key), reinterpret_cast<const unsigned char*>(compressed_.back().data()),
                          compressed_.back().size(), bytes.size()});
      if (key.ends_with(".js")) hash_texts_.push_back(hash_source(bytes));
      if (key.ends_with(".html")) {
        const std::string_view page_key = keys_.back();
        auto& list = page_lists_.emplace_back();
        for (const std::string& h : inline_hashes[key]) list.push_back(keys_.emplace_back(h));
        pages_.push_back({page_key, std::span<const std::string_view>(list)});
      }
    }
    std::sort(hash_texts_.begin(), hash_texts_.end());
    for (const std::string& h : hash_texts_) hashes_.push_back(h);
    bundle_.emplace(entries_, hashes_, pages_);
  }
  const AssetBundle& bundle() const { return *bundle_; }
  const std::string& raw(const std::string& key) const { return raw_.at(key); }
  const std::vector<std::string>& hashes() const { return hash_texts_; }

 private:
  std::map<std::string, std::string> raw_;
  std::deque<std::string> keys_;
  std::deque<std::string> compressed_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string> hash_texts_;
  std::vector<std::string_view> hashes_;
  std::deque<std::vector<std::string_view>> page_lists_;
  std::vector<PageHashes> pages_;
  std::optional<AssetBundle> bundle_;
};

const std::string kIndex =
    "<!doctype html><title>Vory</title><script type=module src=/assets/strip-AbCd1234.js></script>";
const std::string kPanel = "<!doctype html><title>Ask Vory</title><body data-surface=panel>";
const std::string kSelect =
    "<!doctype html><style nonce=\"__VORY_STYLE_NONCE__\">html{cursor:crosshair}</style><body data-surface=select>";
const std::string kStripJs = "import './ipc-Xy_9-abc.js'; console.log('strip');";
const std::string kIpcJs = "export const x = 1;";
const std::string kTtf = std::string("\x00\x01\x00\x00\x00\x10glyphs", 12);
const std::string kWoff2 = "wOF2\x00\x01rest";
// An SVG whose first bytes happen to look like a zip must still be served as an image.
const std::string kSvg = "PK\x03\x04<svg xmlns='http://www.w3.org/2000/svg'/>";

std::map<std::string, std::string> standard_files() {
  return {{"/index.html", kIndex},
          {"/panel.html", kPanel},
          {"/select.html", kSelect},
          {"/docs/index.html", "<p>docs</p>"},
          {"/assets/strip-AbCd1234.js", kStripJs},
          {"/assets/ipc-Xy_9-abc.js", kIpcJs},
          {"/assets/ipc-2Ioptlv6.css", "body{margin:0}"},
          {"/assets/mark-kEdB58tv.svg", kSvg},
          {"/assets/NotoSans-Variable-CYoOFcCZ.ttf", kTtf},
          {"/assets/plex-B6RhGwqP.woff2", kWoff2},
          {"/assets/a b.css", "p{}"},
          {"/manifest.json", "{}"},
          {"/notes.weird", "odd"},
          {"/LICENSE", "text without extension"},
          {"/empty.txt", ""}};
}

std::uint64_t counter_nonce() {
  static std::uint64_t n = 1000;
  return ++n;
}

TEST(AssetServe, ResolvesPathsWithTheirFallbacksAndTypes) {
  Table t(standard_files());
  struct Case {
    std::string url;
    std::string key;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"vory://localhost", "/index.html", "text/html"},
      {"vory://localhost/", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"vory://localhost/panel", "/panel.html", "text/html"},
      {"vory://localhost/panel/", "/panel.html", "text/html"},
      {"vory://localhost/panel.html?view=ask#top", "/panel.html", "text/html"},
      {"vory://localhost/panel.html#only-fragment", "/panel.html", "text/html"},
      {"vory://localhost/docs", "/docs/index.html", "text/html"},
      {"vory://localhost/assets/strip-AbCd1234.js", "/assets/strip-AbCd1234.js", "text/javascript"},
      // An unknown script is answered with the strip page, typed by the path it was asked for.
      {"vory://localhost/assets/gone-00000000.js", "/index.html", "text/javascript"},
      {"vory://localhost/nowhere", "/index.html", "text/html"},
      {"vory://localhost/assets/ipc-2Ioptlv6.css", "/assets/ipc-2Ioptlv6.css", "text/css"},
      {"vory://localhost/assets/mark-kEdB58tv.svg", "/assets/mark-kEdB58tv.svg", "image/svg+xml"},
      {"vory://localhost/assets/NotoSans-Variable-CYoOFcCZ.ttf", "/assets/NotoSans-Variable-CYoOFcCZ.ttf",
       "application/font-sfnt"},
      {"vory://localhost/assets/plex-B6RhGwqP.woff2", "/assets/plex-B6RhGwqP.woff2", "font/woff2"},
      {"vory://localhost/assets/a%20b.css", "/assets/a b.css", "text/css"},
      {"vory://localhost/manifest.json", "/manifest.json", "application/json"},
      {"vory://localhost/notes.weird", "/notes.weird", "text/html"},
      {"vory://localhost/LICENSE", "/LICENSE", "application/octet-stream"},
      {"vory://localhost/empty.txt", "/empty.txt", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const AssetResponse r = serve_asset(t.bundle(), c.url, "vory://localhost", kContentSecurityPolicy, counter_nonce);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.resolved_key, c.key);
    EXPECT_EQ(r.content_type, c.type);
    if (!c.key.ends_with(".html")) {
      EXPECT_EQ(r.body, t.raw(c.key));
    }
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "vory://localhost");
  }
}

// The policy's directives by name, each as its list of sources.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream parts(policy);
  std::string part;
  while (std::getline(parts, part, ';')) {
    std::stringstream words(part);
    std::string name, word;
    if (!(words >> name)) continue;
    auto& list = out[name];
    while (words >> word) list.push_back(word);
  }
  return out;
}

TEST(AssetServe, PagesGetThePolicyWithEveryScriptHash) {
  Table t(standard_files());
  for (const std::string url : {"/", "/panel.html", "/select.html", "/docs", "/assets/gone.js"}) {
    SCOPED_TRACE(url);
    const AssetResponse r = serve_asset(t.bundle(), url, "vory://localhost", kContentSecurityPolicy, counter_nonce);
    const std::string* csp = r.header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    auto d = directives(*csp);
    // The configured directives stay as they are, in their order; script-src is added after them.
    EXPECT_TRUE(csp->starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'"));
    EXPECT_THAT(*csp, HasSubstr("connect-src ipc: http://ipc.localhost; script-src 'self' "));
    std::vector<std::string> expected = {"'self'"};
    expected.insert(expected.end(), t.hashes().begin(), t.hashes().end());
    EXPECT_EQ(d["script-src"], expected);
    EXPECT_EQ(t.hashes().size(), 2u);  // one per script, none for other kinds
  }
  // Assets other than pages carry no policy.
  const AssetResponse js =
      serve_asset(t.bundle(), "/assets/ipc-Xy_9-abc.js", "vory://localhost", kContentSecurityPolicy);
  EXPECT_EQ(js.header("Content-Security-Policy"), nullptr);
}

TEST(AssetServe, StyleNonceIsFreshPerLoadAndMatchesThePage) {
  Table t(standard_files());
  std::vector<std::string> seen;
  for (int load = 0; load < 2; ++load) {
    const AssetResponse r = serve_asset(t.bundle(), "/select.html", "vory://localhost", kContentSecurityPolicy);
    auto d = directives(*r.header("Content-Security-Policy"));
    const auto& style = d["style-src"];
    ASSERT_EQ(style.size(), 3u);
    EXPECT_EQ(style[0], "'self'");
    EXPECT_EQ(style[1], "'unsafe-inline'");
    ASSERT_TRUE(style[2].starts_with("'nonce-"));
    const std::string number = style[2].substr(7, style[2].size() - 8);
    EXPECT_THAT(number, ::testing::MatchesRegex("[0-9]+"));
    EXPECT_THAT(r.body, HasSubstr("<style nonce=\"" + number + "\">"));
    EXPECT_THAT(r.body, Not(HasSubstr(std::string(kStyleNonceToken))));
    // Scripts get no nonce here: the page has no script placeholder.
    for (const std::string& s : d["script-src"]) EXPECT_FALSE(s.starts_with("'nonce-"));
    seen.push_back(number);
  }
  EXPECT_NE(seen[0], seen[1]);
  // The other pages carry no nonce at all.
  const AssetResponse panel = serve_asset(t.bundle(), "/panel.html", "vory://localhost", kContentSecurityPolicy);
  EXPECT_THAT(*panel.header("Content-Security-Policy"), Not(HasSubstr("'nonce-")));
}

TEST(AssetServe, EveryPlaceholderGetsItsOwnNonceAndInlineHashesFollowTheTable) {
  const std::string page =
      "<script nonce=\"__VORY_SCRIPT_NONCE__\">a()</script><script nonce=\"__VORY_SCRIPT_NONCE__\">b()</script>"
      "<style nonce=\"__VORY_STYLE_NONCE__\"></style>";
  Table t({{"/index.html", page}, {"/assets/x-11111111.js", "x"}}, {{"/index.html", {"'sha256-inline'"}}});
  std::uint64_t next = 7;
  const AssetResponse r =
      serve_asset(t.bundle(), "/", "vory://localhost", kContentSecurityPolicy, [&] { return next++; });
  EXPECT_EQ(r.body, "<script nonce=\"7\">a()</script><script nonce=\"8\">b()</script><style nonce=\"9\"></style>");
  auto d = directives(*r.header("Content-Security-Policy"));
  EXPECT_EQ(d["script-src"],
            (std::vector<std::string>{"'self'", "'nonce-7'", "'nonce-8'", t.hashes()[0], "'sha256-inline'"}));
  EXPECT_EQ(d["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-9'"}));
  EXPECT_EQ(t.bundle().hashes_for("/index.html"), (std::vector<std::string_view>{t.hashes()[0], "'sha256-inline'"}));
  EXPECT_EQ(t.bundle().hashes_for("/other.html"), (std::vector<std::string_view>{t.hashes()[0]}));
}

TEST(AssetServe, WithoutAPolicyPagesAreServedUntouched) {
  Table t(standard_files());
  const AssetResponse r = serve_asset(t.bundle(), "/select.html", "vory://localhost", "");
  EXPECT_EQ(r.body, kSelect);
  EXPECT_EQ(r.header("Content-Security-Policy"), nullptr);
}

TEST(AssetServe, ATableWithoutTheStripPageAnswersAnError) {
  Table t({{"/panel.html", kPanel}});
  const AssetResponse r = serve_asset(t.bundle(), "/nowhere", "vory://localhost", kContentSecurityPolicy);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_THAT(r.body, HasSubstr("/nowhere"));
  EXPECT_TRUE(r.resolved_key.empty());
  // The empty table behaves the same for every path.
  const AssetBundle empty({}, {}, {});
  EXPECT_EQ(serve_asset(empty, "/", "vory://localhost", kContentSecurityPolicy).status, 500);
}

TEST(AssetServe, RequestPathsAreCutDecodedAndMadeValid) {
  EXPECT_EQ(asset_request_path("vory://localhost/a%20b.css?x=%41#y"), "/a b.css");
  EXPECT_EQ(asset_request_path("vory://localhost/assets/"), "/assets");
  EXPECT_EQ(asset_request_path("vory://localhost"), "");
  EXPECT_EQ(asset_request_path("/p%C3%A9"), "/p\xC3\xA9");
  EXPECT_EQ(asset_request_path("/bad%FFname"), "/bad\xEF\xBF\xBDname");  // replaced, not refused
  EXPECT_EQ(asset_request_path("/100%"), "/100%");                       // a stray percent stays
  EXPECT_EQ(asset_request_path("/a%2"), "/a%2");
}

TEST(AssetServe, PolicySourcesAreAddedToTheirDirective) {
  EXPECT_EQ(csp_add_sources("default-src 'self'", "script-src", {"'nonce-1'"}),
            "default-src 'self'; script-src 'self' 'nonce-1'");
  EXPECT_EQ(csp_add_sources("script-src https://x", "script-src", {"'h'"}), "script-src https://x 'self' 'h'");
  EXPECT_EQ(csp_add_sources("script-src 'self' ; img-src data:", "script-src", {"'h'"}),
            "script-src 'self' 'h'; img-src data:");
  EXPECT_EQ(csp_add_sources("default-src 'self'", "script-src", {}), "default-src 'self'");
  // 'self' is matched as a whole source, not as a part of another.
  EXPECT_EQ(csp_add_sources("script-src 'selfish'", "script-src", {"'h'"}), "script-src 'selfish' 'self' 'h'");
}

TEST(AssetBundleTable, GetAndContainsUseExactKeys) {
  Table t(standard_files());
  EXPECT_EQ(t.bundle().get("/assets/ipc-Xy_9-abc.js"), kIpcJs);
  EXPECT_EQ(t.bundle().get("/empty.txt"), "");
  EXPECT_FALSE(t.bundle().get("/assets/IPC-Xy_9-abc.js"));
  EXPECT_FALSE(t.bundle().contains("assets/ipc-Xy_9-abc.js"));
  EXPECT_FALSE(t.bundle().contains("/panel"));
}

TEST(AssetBundleTable, RefusesAnUnsortedTable) {
  const unsigned char data[] = {0};
  const AssetEntry entries[] = {{"/b", data, 1, 0}, {"/a", data, 1, 0}};
  EXPECT_THROW(AssetBundle(entries, {}, {}), std::invalid_argument);
}

}  // namespace
}  // namespace vory::desktop
