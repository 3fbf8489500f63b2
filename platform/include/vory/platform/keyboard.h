#pragma once
// The keyboard as the input library needs it: a hook that sees every key event of the session and may
// swallow some, the physical state of the keys, the layout's key for a character, and injection of
// synthesized key events.
//
// Keys are named by virtual-key numbers (the numbering the hotkey bindings use: 'A'..'Z' and '0'..'9'
// are their ASCII codes, the side-specific modifiers are 0xA0..0xA5, 0x5B and 0x5C, ...). A layer maps
// its own key codes to these numbers.
//
// Implementations: platform/fake (scriptable) and platform/linux (X11: XInput2 raw events with
// synchronous passive grabs, QueryKeymap, the server's XKB keymap and XTEST).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vory::platform {

// Virtual-key numbers the input library names.
namespace vk {
inline constexpr std::uint16_t kBack = 0x08;
inline constexpr std::uint16_t kTab = 0x09;
inline constexpr std::uint16_t kReturn = 0x0D;
inline constexpr std::uint16_t kShift = 0x10;
inline constexpr std::uint16_t kControl = 0x11;
inline constexpr std::uint16_t kMenu = 0x12;
inline constexpr std::uint16_t kCapital = 0x14;
inline constexpr std::uint16_t kEscape = 0x1B;
inline constexpr std::uint16_t kSpace = 0x20;
inline constexpr std::uint16_t kInsert = 0x2D;
inline constexpr std::uint16_t kLWin = 0x5B;
inline constexpr std::uint16_t kRWin = 0x5C;
inline constexpr std::uint16_t kLShift = 0xA0;
inline constexpr std::uint16_t kRShift = 0xA1;
inline constexpr std::uint16_t kLControl = 0xA2;
inline constexpr std::uint16_t kRControl = 0xA3;
inline constexpr std::uint16_t kLMenu = 0xA4;
inline constexpr std::uint16_t kRMenu = 0xA5;
inline constexpr std::uint16_t kV = 0x56;
}  // namespace vk

// The eight side-specific modifier keys in modifier-mask bit order (bit 0 left Ctrl ... bit 7 right
// Windows key).
inline constexpr std::uint16_t kModifierKeys[8] = {vk::kLControl, vk::kRControl, vk::kLShift, vk::kRShift,
                                                   vk::kLMenu,    vk::kRMenu,    vk::kLWin,   vk::kRWin};

// The mask bit of a side-specific modifier key, or 0 for any other key.
constexpr std::uint16_t modifier_bit(std::uint16_t key) {
  for (unsigned i = 0; i < 8; ++i)
    if (kModifierKeys[i] == key) return static_cast<std::uint16_t>(1u << i);
  return 0;
}

// One key event as the hook sees it.
struct KeyEvent {
  std::uint16_t vk = 0;
  bool down = false;
  // Made by a program rather than a keyboard.
  bool injected = false;
  // Made by this program's own injection (the paste); the hook lets it pass untouched.
  bool marked = false;
};

// A keyboard facility could not be reached; what() says why in words.
class KeyboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A main key with the modifiers that must be down with it for the hook to be able to swallow the key.
// Modifier bits: Ctrl 1, Shift 2, Alt 4, Windows key 8.
struct SwallowableKey {
  enum Mods : std::uint8_t { kCtrl = 1, kShift = 2, kAlt = 4, kMeta = 8 };
  std::uint16_t vk = 0;
  std::uint8_t mods = 0;
  bool operator==(const SwallowableKey&) const = default;
};

// An installed hook. run() is called once, on the thread that owns the hook.
class KeyboardHook {
 public:
  using Decide = std::function<bool(const KeyEvent&)>;
  virtual ~KeyboardHook() = default;
  // The modifier mask of the keys physically down now (bit i: kModifierKeys[i]).
  virtual std::uint16_t modifier_mask() = 0;
  // Hands every key event to `decide`, in order, until stop() is called (returns nothing) or the window
  // system goes away (returns the reason). `decide` answers whether the event is swallowed; only a key
  // the hook was made for with the modifiers given there can be swallowed, other answers are ignored.
  virtual std::optional<std::string> run(const Decide& decide) = 0;
  // From any thread: run() returns soon after.
  virtual void stop() = 0;
};

// GetAsyncKeyState: the physical state of the keys. Thread-safe.
class KeyStateReader {
 public:
  virtual ~KeyStateReader() = default;
  virtual bool is_down(std::uint16_t vk) = 0;
  // The mask of the eight modifier keys that are down.
  virtual std::uint16_t modifier_mask() = 0;
  // No key with a number from 8 to 254 is down.
  virtual bool all_keys_up() = 0;
};

// The keyboard layout of the moment. Thread-safe.
class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // VkKeyScanW: the virtual key that types `ch` (the shift state is not reported), or none when the
  // layout has no key for it.
  virtual std::optional<std::uint16_t> key_for_char(char32_t ch) = 0;
};

struct InjectedKey {
  std::uint16_t vk = 0;
  bool down = false;
  bool operator==(const InjectedKey&) const = default;
};

// SendInput: synthesized key events, always marked as this program's own. Thread-safe.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Sends the events in order and answers how many were accepted.
  virtual std::size_t send(std::span<const InjectedKey> keys) = 0;
};

// ---- X11 (platform/linux) ----
// `display` nullopt: $DISPLAY. Each throws KeyboardError when the display cannot be reached or lacks an
// extension the facility needs (XInput2 for the hook, XTEST for the injector).
std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(std::vector<SwallowableKey> swallowable,
                                                     std::optional<std::string> display = std::nullopt);
// These connect at their first call; a call without a display answers "nothing down" / no key / 0
// accepted.
std::shared_ptr<KeyStateReader> make_x11_key_state(std::optional<std::string> display = std::nullopt);
std::shared_ptr<KeyboardLayout> make_x11_keyboard_layout(std::optional<std::string> display = std::nullopt);
std::shared_ptr<KeyInjector> make_x11_key_injector(std::optional<std::string> display = std::nullopt);

}  // namespace vory::platform
