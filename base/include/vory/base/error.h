#pragma once
// vory::Error: the boxed error of core code, a message with a chain of context texts.
//
//   try { open_store(dir); }
//   catch (...) { vory::rethrow_with_context("opening the data folder"); }
//
// what() is the chain outermost first, joined by ": " ("opening the data folder: disk full").
// Typed siblings (ApiError, SttError, ...) derive from Error and add their kind; adding context to a
// caught Error and rethrowing it with `throw;` keeps the derived type.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vory {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() override = default;

  // Adds an outer context text; returns *this so it can be rethrown or chained.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;

  // The whole chain, outermost first, joined by ": ".
  const char* what() const noexcept override;
  // The innermost text: the message the error was created with.
  const std::string& message() const noexcept;
  // Every text of the chain, outermost first; the last entry is message().
  const std::vector<std::string>& chain() const noexcept;

 private:
  void rebuild();

  std::vector<std::string> chain_;  // outermost first
  std::string what_;
};

// The description of any exception: what() for std::exception, a fixed text otherwise.
std::string describe_exception(const std::exception_ptr& e);

// Called inside a catch block: adds `outer` to the exception being handled and rethrows it.
// A vory::Error (or a derived type) is rethrown as the same object with the context added; any other
// exception becomes a vory::Error carrying its what() text.
[[noreturn]] void rethrow_with_context(std::string outer);

// Runs fn(); an exception leaving it gets `outer` as context (see rethrow_with_context).
template <typename F>
auto with_context(std::string_view outer, F&& fn) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    rethrow_with_context(std::string(outer));
  }
}

}  // namespace vory
