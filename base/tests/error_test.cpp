#include "vory/base/error.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vory {
namespace {

class KindError : public Error {
 public:
  KindError(int kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  int kind() const { return kind_; }

 private:
  int kind_;
};

TEST(Error, ChainIsOutermostFirst) {
  Error e("disk full");
  e.context("writing segment 3").context("stopping the recording");
  EXPECT_STREQ(e.what(), "stopping the recording: writing segment 3: disk full");
  EXPECT_EQ(e.message(), "disk full");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"stopping the recording", "writing segment 3", "disk full"}));
}

TEST(Error, RethrowWithContextKeepsTheDerivedType) {
  try {
    try {
      throw KindError(409, "conflict");
    } catch (...) {
      rethrow_with_context("saving the note");
    }
  } catch (const KindError& e) {
    EXPECT_EQ(e.kind(), 409);
    EXPECT_STREQ(e.what(), "saving the note: conflict");
    return;
  }
  FAIL() << "KindError was not rethrown";
}

TEST(Error, ForeignExceptionsBecomeErrors) {
  try {
    with_context("opening the store", []() -> int { throw std::runtime_error("no such file"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "opening the store: no such file");
  }
  try {
    with_context("reading", [] { throw 42; });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "reading: unknown exception");
  }
  EXPECT_EQ(with_context("no failure", [] { return 7; }), 7);
}

TEST(Error, DescribeException) {
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("x"))), "x");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(1)), "unknown exception");
  EXPECT_EQ(describe_exception(nullptr), "no exception");
}

}  // namespace
}  // namespace vory
