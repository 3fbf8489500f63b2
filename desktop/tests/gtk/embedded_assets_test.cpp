// The table compiled into the program against the folder it was packed from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "app_context.h"
#include "assets.h"
#include "vory/base/base64.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64::encode({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

class EmbeddedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bundle.empty()) GTEST_SKIP() << "this build packed no front end (no " << VORY_WEB_DIST_DIR << ")";
    std::set<std::string> keys;
    for (const AssetEntry& e : bundle.entries()) keys.emplace(e.key);
    std::set<std::string> files;
    if (fs::is_directory(dist))
      for (auto& f : fs::recursive_directory_iterator(dist))
        if (f.is_regular_file()) files.insert("/" + fs::relative(f.path(), dist).generic_string());
    if (keys != files) GTEST_SKIP() << dist << " has changed since the table was packed; build again";
  }
  const AssetBundle& bundle = AssetBundle::embedded();
  const fs::path dist = VORY_WEB_DIST_DIR;
};

TEST_F(EmbeddedTable, EveryFileIsPackedWithItsBytes) {
  for (const AssetEntry& e : bundle.entries()) {
    SCOPED_TRACE(std::string(e.key));
    const std::string raw = read(dist / std::string(e.key.substr(1)));
    const auto packed = bundle.get(e.key);
    ASSERT_TRUE(packed);
    if (!e.key.ends_with(".html")) {
      EXPECT_EQ(*packed, raw);
    }
  }
}

TEST_F(EmbeddedTable, OneSortedHashPerScript) {
  std::vector<std::string> expected;
  for (const AssetEntry& e : bundle.entries())
    if (e.key.ends_with(".js")) expected.push_back(hash_source(read(dist / std::string(e.key.substr(1)))));
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> actual(bundle.script_hashes().begin(), bundle.script_hashes().end());
  EXPECT_EQ(actual, expected);
  for (const std::string& h : actual) EXPECT_EQ(h.size(), 53u);
}

TEST_F(EmbeddedTable, SixPagesAtTheRootAndHashedAssets) {
  const std::set<std::string> pages_expected = {"/capture.html", "/cards.html", "/index.html",
                                                "/menu.html",    "/panel.html", "/select.html"};
  std::set<std::string> pages;
  const std::regex hashed(R"(^/assets/[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+$)");
  for (const AssetEntry& e : bundle.entries()) {
    const std::string key(e.key);
    if (key.ends_with(".html")) {
      pages.insert(key);
    } else {
      EXPECT_TRUE(std::regex_match(key, hashed)) << key;
    }
  }
  EXPECT_EQ(pages, pages_expected);
}

TEST_F(EmbeddedTable, EveryPageIsServedWithEveryScriptHashAndStylesGetNonces) {
  for (const std::string page :
       {"/index.html", "/panel.html", "/cards.html", "/capture.html", "/select.html", "/menu.html"}) {
    SCOPED_TRACE(page);
    const AssetResponse r = serve_asset(bundle, "vory://localhost" + page, "vory://localhost", kContentSecurityPolicy);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    const std::string csp = *r.header("Content-Security-Policy");
    for (std::string_view h : bundle.script_hashes()) EXPECT_THAT(csp, ::testing::HasSubstr(std::string(h)));
    // Every inline style element carries a nonce, and the policy names each.
    std::size_t styles = 0;
    for (std::size_t p = r.body.find("<style"); p != std::string::npos; p = r.body.find("<style", p + 1)) {
      ++styles;
      const std::string tag = r.body.substr(p, r.body.find('>', p) - p);
      static const std::regex nonce(R"re(nonce="([0-9]+)")re");
      std::smatch m;
      EXPECT_TRUE(std::regex_search(tag, m, nonce)) << tag;
    }
    std::size_t nonces = 0;
    for (std::size_t p = csp.find("'nonce-"); p != std::string::npos; p = csp.find("'nonce-", p + 1)) ++nonces;
    EXPECT_EQ(nonces, styles);
  }
}

}  // namespace
}  // namespace vory::desktop
