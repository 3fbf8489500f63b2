#include "vory/base/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vory {
namespace {

constexpr const char* kVar = "VORY_TEST_ENV_OR_DEFAULT";

TEST(Env, EnvOrDefaultCases) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    std::optional<std::string_view> builtin;
    std::string_view fallback;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"unset_uses_builtin", nullptr, "https://api.vory.test/", "fb", "https://api.vory.test"},
      {"set_wins", "https://local.test", "https://builtin.test", "fb", "https://local.test"},
      {"trailing_slashes_removed", "https://local.test///", std::nullopt, "", "https://local.test"},
      {"blanks_count_as_unset", " \t\n ", "https://builtin.test", "fb", "https://builtin.test"},
      {"only_slash_counts_as_unset", "/", "b", "fb", "b"},
      {"zero_width_and_nbsp_trimmed", "\u200B\u00A0https://x.test/\u2060\uFEFF", std::nullopt, "", "https://x.test"},
      {"ideographic_space_and_nel", "\u3000\u0085x\u2029", std::nullopt, "", "x"},
      {"inner_space_kept", "a b", std::nullopt, "", "a b"},
      {"slash_before_blank_kept", "abc/ ", std::nullopt, "", "abc"},
      {"blank_before_slash_stays", "abc /", std::nullopt, "", "abc "},
      {"invalid_utf8_counts_as_unset", "\xff\xfe", "b", "fb", "b"},
      {"no_builtin_uses_fallback", nullptr, std::nullopt, " https://fallback.test/ ", "https://fallback.test"},
      {"blank_builtin_uses_fallback", nullptr, " \u200D ", "fb/", "fb"},
      {"everything_empty", "", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.env == nullptr) {
      unsetenv(kVar);
    } else {
      setenv(kVar, c.env, 1);
    }
    EXPECT_EQ(env_or_default(kVar, c.builtin, c.fallback), c.expected);
  }
  unsetenv(kVar);
}

TEST(Env, CleaningStopsAtInvalidBytes) {
  EXPECT_EQ(clean_config_value(" \xff x/"), "\xff x");
  EXPECT_FALSE(env_utf8("VORY_TEST_SURELY_NOT_SET_ANYWHERE"));
}

}  // namespace
}  // namespace vory
