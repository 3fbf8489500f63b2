#include "vory/base/ascii.h"

#include <string_view>

#include <gtest/gtest.h>

namespace vory {
namespace {

TEST(AsciiTrim, BothEndsOnlyAndOnlyTheBytesAsked) {
  struct Case {
    std::string_view text;
    std::string_view bytes;  // empty: the white-space default
    std::string_view want;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"\f a b \v", "", "a b"},
      {"x", "", "x"},
      {"\r\n Hidden=true \t\r", " \t\r\n", "Hidden=true"},
      // A smaller set keeps what it does not name: \f and \v stay, and \n too when it is not named.
      {"\f Hidden=true\v", " \t\r", "\f Hidden=true\v"},
      {"\t key = v \r", " \t\r", "key = v"},
      {"\n", " \t\r", "\n"},
      {" \t\r ", " \t\r", ""},
  };
  for (const Case& c : cases) {
    const std::string_view got = c.bytes.empty() ? ascii_trim(c.text) : ascii_trim(c.text, c.bytes);
    EXPECT_EQ(got, c.want) << '"' << c.text << "\" trimmed of \"" << c.bytes << '"';
  }
}

}  // namespace
}  // namespace vory
