#pragma once
// System-wide keyboard shortcuts: a key with modifiers that reaches the program whichever window has the
// focus.
//
// Accelerator texts are modifiers and one key joined by "+", for example "Control+Space",
// "CommandOrControl+;" or "Alt+Shift+F5". Modifier names are matched without regard to case:
//   Control, Ctrl, CommandOrControl, CmdOrCtrl, CommandOrCtrl, CmdOrControl   the Control key
//   Shift                                                                     the Shift key
//   Alt, Option                                                               the Alt key
//   Super, Meta, Command, Cmd                                                 the logo key
// Keys: the letters A-Z and digits 0-9, F1-F24, the punctuation keys ; ' , . / \ ` - = [ ], "Plus",
// Space, Tab, Enter (Return), Escape (Esc), Backspace, Delete, Insert, Home, End, PageUp, PageDown and
// the arrows Up, Down, Left, Right (also ArrowUp ...). White space around each part is ignored.
//
// Implementations: platform/fake (scriptable) and platform/linux (X11 key grabs on the root window).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vory::platform {

// Text that is not an accelerator; what() says why.
class AcceleratorError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Accelerator {
  enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
  std::uint8_t modifiers = 0;  // a set of Modifier bits
  std::string key;             // the key's canonical name: "A", "7", "F5", ";", "Space", "PageUp", ...

  // Canonical text, modifiers in the order Control, Alt, Shift, Super: "Control+Shift+S".
  std::string text() const;
  bool operator==(const Accelerator&) const = default;
};

// Throws AcceleratorError for an empty text, an unknown modifier or key, a modifier given twice, no key
// or more than one key.
Accelerator parse_accelerator(std::string_view text);

// The shortcut could not be registered or unregistered; what() is the reason in words.
class ShortcutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ShortcutEvent { pressed, released };
// Called on the service's own event thread for every press and release of the shortcut (a key held down
// gives one press). It must return quickly: hand real work to another thread.
using ShortcutHandler = std::function<void(ShortcutEvent)>;

// Thread-safe.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Throws ShortcutError when the shortcut is registered here already, when another program holds it,
  // or when there is no window system to register with.
  virtual void register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
  // Throws ShortcutError when it is not registered here. A handler already running may still finish.
  virtual void unregister_shortcut(const Accelerator& accelerator) = 0;
};

// platform/linux: grabs on the X display `display` (nullopt: $DISPLAY), connected at the first
// registration, with events read on the thread "vory-shortcuts". Without a display every registration
// fails with ShortcutError saying so.
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::optional<std::string> display = std::nullopt);

}  // namespace vory::platform
