#include "bindings.h"

#include <gtest/gtest.h>

#include "vory/base/error.h"
#include "vory/platform/fake_keyboard.h"

namespace vory::input {
namespace {

namespace vk = platform::vk;

Modifiers ctrl(Side s) {
  Modifiers m;
  m.ctrl = s;
  return m;
}

TEST(Bindings, SatisfiedAndExactByMask) {
  struct Case {
    const char* name;
    Modifiers mods;
    std::uint16_t mask;
    bool satisfied;
    bool exact;
  };
  Modifiers fn;
  fn.function = true;
  Modifiers ctrl_shift = ctrl(Side::Right);
  ctrl_shift.shift = Side::Right;
  const Case cases[] = {
      {"left_ctrl_alone", ctrl(Side::Left), 1, true, true},
      {"left_ctrl_both_ctrls", ctrl(Side::Left), 3, true, false},
      {"left_ctrl_with_left_shift", ctrl(Side::Left), 5, true, false},
      {"left_ctrl_right_pressed", ctrl(Side::Left), 2, false, false},
      {"either_left", ctrl(Side::Either), 1, true, true},
      {"either_right", ctrl(Side::Either), 2, true, true},
      {"either_both", ctrl(Side::Either), 3, true, true},
      {"right_ctrl_shift", ctrl_shift, 2 | 8, true, true},
      {"right_ctrl_shift_missing_shift", ctrl_shift, 2, false, false},
      {"function_without_bit", fn, 0, false, false},
      {"function_with_bit", fn, kFunctionBit, true, true},
      {"fn_bit_not_asked", ctrl(Side::Left), 1 | kFunctionBit, true, false},
      {"meta_left_not_asked", ctrl(Side::Left), 1 | 64, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modifiers_satisfied(c.mods, c.mask), c.satisfied);
    EXPECT_EQ(modifiers_exact(c.mods, c.mask), c.exact);
  }
}

TEST(Bindings, CompileResolvesCharactersThroughTheLayout) {
  platform::fake::FakeKeyboard kb;
  Binding b{ctrl(Side::Left), Key{KeyChar{U'v'}}};
  EXPECT_EQ(binding_compile(b, 7, kb).vk, 0x56);
  EXPECT_EQ(binding_compile(b, 7, kb).kind, BindingKind::KeyCode);
  EXPECT_EQ(binding_compile(b, 7, kb).action, 7);
  EXPECT_EQ(binding_compile({ctrl(Side::Left), std::nullopt}, 1, kb).kind, BindingKind::ModifiersOnly);
  EXPECT_EQ(binding_compile({ctrl(Side::Left), Key{KeyCode{0x70}}}, 1, kb).vk, 0x70);

  // A layout without Latin letters (Russian): letters fall back to their US keys; others fail.
  kb.set_layout({{U'ж', 0xBA}});
  EXPECT_EQ(binding_compile(b, 1, kb).vk, 0x56);
  EXPECT_EQ(binding_compile({{}, Key{KeyChar{U'Q'}}}, 1, kb).vk, 'Q');
  EXPECT_EQ(binding_compile({{}, Key{KeyChar{U'ж'}}}, 1, kb).vk, 0xBA);
  try {
    binding_compile({ctrl(Side::Left), Key{KeyChar{U'é'}}}, 1, kb);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "no key for binding Binding { modifiers: Modifiers { ctrl: Some(Left), shift: None, alt: None, meta: "
                 "None, function: false }, key: Some(Char('é')) } on this layout");
  }
}

TEST(Bindings, FindBindingByEvent) {
  Modifiers rc_rs = ctrl(Side::Right);
  rc_rs.shift = Side::Right;
  Modifiers empty;
  Modifiers fn;
  fn.function = true;
  const CompiledBinding table[] = {
      {BindingKind::ModifiersOnly, 0, empty, 9},  // empty: never found
      {BindingKind::ModifiersOnly, 0, fn, 8},     // Fn: never on this keyboard
      {BindingKind::ModifiersOnly, 0, rc_rs, 0},  // right Ctrl + right Shift
      {BindingKind::ModifiersOnly, 0, ctrl(Side::Right), 1},
      {BindingKind::ModifiersOnly, 0, ctrl(Side::Left), 1},
      {BindingKind::KeyCode, 'K', ctrl(Side::Either), 2},
  };
  struct Case {
    const char* name;
    MatchEvent event;
    bool want_key;
    std::uint16_t before;
    bool non_modifier_held;
    std::optional<std::size_t> found;
  };
  const Case cases[] = {
      {"left_ctrl_press", {false, true, 0, 1}, false, 0, false, 4},
      {"left_ctrl_with_letter_held", {false, true, 0, 1}, false, 0, true, std::nullopt},
      {"right_shift_completes_chord", {false, true, 0, 2 | 8}, false, 2, false, 2},
      {"right_ctrl_press", {false, true, 0, 2}, false, 0, false, 3},
      {"modifier_release", {false, false, 0, 2}, false, 2 | 8, false, std::nullopt},
      {"ctrl_k_down", {true, true, 'K', 1}, true, 1, false, 5},
      {"ctrl_k_without_want_key", {true, true, 'K', 1}, false, 1, false, std::nullopt},
      {"ctrl_k_up", {true, false, 'K', 1}, true, 1, false, std::nullopt},
      {"ctrl_shift_k_not_exact", {true, true, 'K', 1 | 4}, true, 1 | 4, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_binding(table, c.event, c.want_key, c.before, c.non_modifier_held), c.found);
  }
}

}  // namespace
}  // namespace vory::input
