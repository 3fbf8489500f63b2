#include "vory/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vory::testing {
namespace {

const char* env(const char* name) { return std::getenv(name); }

TEST(TempDir, MadeFreshAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    ASSERT_TRUE(std::filesystem::is_directory(a.path()));
    std::ofstream(a.make_dir("x/y") / "f.txt") << "hi";
    kept = a.path();
    TempDir moved = std::move(a);
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ScopedEnv, RestoresEverythingItTouched) {
  ::setenv("VORY_TEST_A", "before", 1);
  ::unsetenv("VORY_TEST_B");
  {
    ScopedEnv e;
    e.set("VORY_TEST_A", "one").set("VORY_TEST_A", "two").set("VORY_TEST_B", "new");
    EXPECT_STREQ(env("VORY_TEST_A"), "two");
    EXPECT_STREQ(env("VORY_TEST_B"), "new");
    e.unset_prefixed("VORY_TEST_");
    EXPECT_EQ(env("VORY_TEST_A"), nullptr);
    EXPECT_EQ(env("VORY_TEST_B"), nullptr);
  }
  EXPECT_STREQ(env("VORY_TEST_A"), "before");
  EXPECT_EQ(env("VORY_TEST_B"), nullptr);
  ::unsetenv("VORY_TEST_A");
}

TEST(TestHomes, PointsHomesInsideAndClearsVoryVariables) {
  ::setenv("VORY_API_URL", "https://real.example", 1);
  const std::string real_home = env("HOME") ? env("HOME") : "";
  {
    TestHomes h;
    EXPECT_EQ(env("VORY_API_URL"), nullptr);
    EXPECT_EQ(std::filesystem::path(env("XDG_DATA_HOME")), h.data_home());
    EXPECT_EQ(std::filesystem::path(env("XDG_CONFIG_HOME")), h.config_home());
    EXPECT_EQ(std::filesystem::path(env("HOME")), h.home());
    EXPECT_TRUE(std::filesystem::is_directory(h.data_home()));
  }
  EXPECT_STREQ(env("VORY_API_URL"), "https://real.example");
  EXPECT_EQ(std::string(env("HOME") ? env("HOME") : ""), real_home);
  ::unsetenv("VORY_API_URL");
}

}  // namespace
}  // namespace vory::testing
