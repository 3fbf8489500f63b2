#include "vory/base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace vory {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
    const auto raw = base64::decode_bytes(text);
    ASSERT_TRUE(raw) << text;
    EXPECT_EQ(std::string(raw->begin(), raw->end()), bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);

  std::string url = "data:;base64,";
  base64::encode_append(url, "hi");
  EXPECT_EQ(url, "data:;base64,aGk=");
}

TEST(Base64, MalformedTextIsRefused) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v ", " Zm9v", "Zm9v\n",
                               "Zm-v", "Zm_v", "Zm9v====", "Z\x80==", "=Zm9"}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
    EXPECT_EQ(base64::decode_bytes(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vory
