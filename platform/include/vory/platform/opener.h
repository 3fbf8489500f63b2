#pragma once
// Hands an address (a URL, a settings page, a file path) to the system's registered handler. The address
// is passed as one argument to the handler program, never through a shell, so nothing in it can change
// what runs.
//
// Implementations: platform/fake (records what was opened) and platform/linux (xdg-open).

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vory::platform {

// The handler could not be started or reported a failure; what() is the system's text.
class OpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the address with its registered handler; throws OpenError. Blocks on the caller's thread
  // until the handler has accepted the address (bounded; see the implementation).
  virtual void open(std::string_view address) = 0;
};

// platform/linux: runs `xdg-open <address>` from PATH with an argument vector (no shell).
std::unique_ptr<Opener> make_opener();

}  // namespace vory::platform
