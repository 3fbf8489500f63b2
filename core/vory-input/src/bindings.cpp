#include "bindings.h"

#include <fmt/format.h>

#include "vory/base/error.h"
#include "vory/base/utf8.h"

namespace vory::input {
namespace {

std::string side_text(const std::optional<Side>& s) {
  if (!s) return "None";
  switch (*s) {
    case Side::Left:
      return "Some(Left)";
    case Side::Right:
      return "Some(Right)";
    case Side::Either:
      return "Some(Either)";
  }
  return "None";
}

std::string char_text(char32_t ch) {
  if (ch == U'\'') return "'\\''";
  if (ch == U'\\') return "'\\\\'";
  std::string out = "'";
  utf8::append(out, ch);
  return out + "'";
}

// The pair's bits in the mask: left, right.
struct Pair {
  std::uint16_t left;
  std::uint16_t right;
};
constexpr Pair kCtrl{1, 2};
constexpr Pair kShift{4, 8};
constexpr Pair kAlt{16, 32};
constexpr Pair kMeta{64, 128};

bool side_satisfied(const std::optional<Side>& side, Pair p, std::uint16_t mask) {
  if (!side) return true;
  switch (*side) {
    case Side::Left:
      return (mask & p.left) != 0;
    case Side::Right:
      return (mask & p.right) != 0;
    case Side::Either:
      return (mask & (p.left | p.right)) != 0;
  }
  return false;
}

bool side_exact(const std::optional<Side>& side, Pair p, std::uint16_t mask) {
  if (!side) return (mask & (p.left | p.right)) == 0;
  switch (*side) {
    case Side::Left:
      return (mask & p.right) == 0;
    case Side::Right:
      return (mask & p.left) == 0;
    case Side::Either:
      return true;
  }
  return false;
}

}  // namespace

std::string binding_debug_text(const Binding& b) {
  const Modifiers& m = b.modifiers;
  std::string key = "None";
  if (b.key) {
    if (const auto* c = std::get_if<KeyChar>(&*b.key))
      key = "Some(Char(" + char_text(c->ch) + "))";
    else
      key = fmt::format("Some(Code({}))", std::get<KeyCode>(*b.key).vk);
  }
  return fmt::format(
      "Binding {{ modifiers: Modifiers {{ ctrl: {}, shift: {}, alt: {}, meta: {}, function: {} }}, key: {} }}",
      side_text(m.ctrl), side_text(m.shift), side_text(m.alt), side_text(m.meta), m.function ? "true" : "false", key);
}

bool modifiers_empty(const Modifiers& m) { return !m.ctrl && !m.shift && !m.alt && !m.meta && !m.function; }

CompiledBinding binding_compile(const Binding& binding, std::uint8_t action, platform::KeyboardLayout& layout) {
  CompiledBinding out;
  out.modifiers = binding.modifiers;
  out.action = action;
  if (!binding.key) return out;
  out.kind = BindingKind::KeyCode;
  if (const auto* code = std::get_if<KeyCode>(&*binding.key)) {
    out.vk = code->vk;
    return out;
  }
  const char32_t ch = std::get<KeyChar>(*binding.key).ch;
  if (auto vk = layout.key_for_char(ch)) {
    out.vk = static_cast<std::uint16_t>(*vk & 0xFF);
  } else if (ch >= U'a' && ch <= U'z') {
    out.vk = static_cast<std::uint16_t>(ch - 32);
  } else if (ch >= U'A' && ch <= U'Z') {
    out.vk = static_cast<std::uint16_t>(ch);
  } else {
    throw Error(fmt::format("no key for binding {} on this layout", binding_debug_text(binding)));
  }
  return out;
}

bool modifiers_satisfied(const Modifiers& m, std::uint16_t mask) {
  if (m.function && (mask & kFunctionBit) == 0) return false;
  return side_satisfied(m.ctrl, kCtrl, mask) && side_satisfied(m.shift, kShift, mask) &&
         side_satisfied(m.alt, kAlt, mask) && side_satisfied(m.meta, kMeta, mask);
}

bool modifiers_exact(const Modifiers& m, std::uint16_t mask) {
  if (!modifiers_satisfied(m, mask)) return false;
  if (!m.function && (mask & kFunctionBit) != 0) return false;
  return side_exact(m.ctrl, kCtrl, mask) && side_exact(m.shift, kShift, mask) && side_exact(m.alt, kAlt, mask) &&
         side_exact(m.meta, kMeta, mask);
}

std::optional<std::size_t> find_binding(std::span<const CompiledBinding> table, const MatchEvent& event, bool want_key,
                                        std::uint16_t mask_before, bool non_modifier_held) {
  if (event.main_key) {
    if (!event.down || !want_key) return std::nullopt;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const CompiledBinding& b = table[i];
      if (b.kind == BindingKind::KeyCode && b.vk == event.vk && modifiers_exact(b.modifiers, event.mask)) return i;
    }
    return std::nullopt;
  }
  // A modifier press completes a modifiers-only chord; a release only takes bits away.
  if (non_modifier_held) return std::nullopt;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CompiledBinding& b = table[i];
    if (b.kind != BindingKind::ModifiersOnly || modifiers_empty(b.modifiers)) continue;
    if (modifiers_exact(b.modifiers, event.mask) && !modifiers_satisfied(b.modifiers, mask_before)) return i;
  }
  return std::nullopt;
}

platform::SwallowableKey swallowable_key_of(const CompiledBinding& b) {
  platform::SwallowableKey k;
  k.vk = b.vk;
  const Modifiers& m = b.modifiers;
  if (m.ctrl) k.mods |= platform::SwallowableKey::kCtrl;
  if (m.shift) k.mods |= platform::SwallowableKey::kShift;
  if (m.alt) k.mods |= platform::SwallowableKey::kAlt;
  if (m.meta) k.mods |= platform::SwallowableKey::kMeta;
  return k;
}

}  // namespace vory::input
