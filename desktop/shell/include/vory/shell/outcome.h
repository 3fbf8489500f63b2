#pragma once

#include <string>
#include <utility>

namespace vory::shell {

// The result of a shell operation that can fail: success, or the shell's own text for the failure.
// The text is what a command passes on unchanged (an opener that cannot open an address, say).
class [[nodiscard]] Outcome {
 public:
  static Outcome success() { return Outcome{}; }
  static Outcome failure(std::string text) { return Outcome{std::move(text), false}; }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Empty on success.
  const std::string& error() const { return error_; }

 private:
  Outcome() = default;
  Outcome(std::string text, bool ok) : error_(std::move(text)), ok_(ok) {}

  std::string error_;
  bool ok_ = true;
};

}  // namespace vory::shell
