#pragma once
// Hotkey bindings: a chord of requirements on the four modifier pairs, optionally with one main key,
// compiled against the keyboard layout of the moment before the keyboard hook starts, and the matching
// rules the hook applies to every key event.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "vory/platform/keyboard.h"

namespace vory::input {

// Bit 8 of the modifier mask: the Fn modifier, which no keyboard layer here reports.
inline constexpr std::uint16_t kFunctionBit = 0x100;

enum class Side : std::uint8_t { Left, Right, Either };

struct Modifiers {
  std::optional<Side> ctrl;
  std::optional<Side> shift;
  std::optional<Side> alt;
  std::optional<Side> meta;
  bool function = false;
  bool operator==(const Modifiers&) const = default;
};

struct KeyChar {
  char32_t ch;
  bool operator==(const KeyChar&) const = default;
};
struct KeyCode {
  std::uint16_t vk;
  bool operator==(const KeyCode&) const = default;
};
using Key = std::variant<KeyChar, KeyCode>;

struct Binding {
  Modifiers modifiers;
  std::optional<Key> key;
  bool operator==(const Binding&) const = default;
};

// The structural form used in error texts: Binding { modifiers: Modifiers { ctrl: Some(Left), ... },
// key: Some(Char('v')) }.
std::string binding_debug_text(const Binding& binding);

enum class BindingKind : std::uint16_t { ModifiersOnly = 0, KeyCode = 1, NoTrigger = 2 };

struct CompiledBinding {
  BindingKind kind = BindingKind::ModifiersOnly;
  std::uint16_t vk = 0;
  Modifiers modifiers;
  std::uint8_t action = 0;
  bool operator==(const CompiledBinding&) const = default;
};

// No side asked for and no Fn: such a modifiers-only binding never matches.
bool modifiers_empty(const Modifiers& m);

// Throws vory::Error "no key for binding {} on this layout" for a character the layout cannot type
// that is not an ASCII letter.
CompiledBinding binding_compile(const Binding& binding, std::uint8_t action, platform::KeyboardLayout& layout);

bool modifiers_satisfied(const Modifiers& m, std::uint16_t mask);
bool modifiers_exact(const Modifiers& m, std::uint16_t mask);

// A key event as the matching rules see it.
struct MatchEvent {
  bool main_key = false;  // false: one of the eight modifier keys
  bool down = false;
  std::uint16_t vk = 0;    // a main key's code
  std::uint16_t mask = 0;  // the new mask (modifier key) or the mask at that moment (main key)
};

std::optional<std::size_t> find_binding(std::span<const CompiledBinding> table, const MatchEvent& event, bool want_key,
                                        std::uint16_t mask_before, bool non_modifier_held);

// The keys the hook may need to swallow: each binding with a main key, and the trigger's, with the
// modifiers it asks for.
platform::SwallowableKey swallowable_key_of(const CompiledBinding& binding);

}  // namespace vory::input
