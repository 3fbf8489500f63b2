// Accelerator texts, shared by every implementation of the shortcut service.
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "vory/platform/global_shortcuts.h"
#include <vory/base/ascii.h>

namespace vory::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint8_t> modifier_of(std::string_view part) {
  const std::string p = lower(part);
  if (p == "control" || p == "ctrl" || p == "commandorcontrol" || p == "cmdorctrl" || p == "commandorctrl" ||
      p == "cmdorcontrol")
    return Accelerator::kControl;
  if (p == "shift") return Accelerator::kShift;
  if (p == "alt" || p == "option") return Accelerator::kAlt;
  if (p == "super" || p == "meta" || p == "command" || p == "cmd") return Accelerator::kSuper;
  return std::nullopt;
}

// Named keys: the spellings accepted (lower case) and the canonical name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kNamedKeys{{
    {"space", "Space"},         {"tab", "Tab"},        {"enter", "Enter"},
    {"return", "Enter"},        {"escape", "Escape"},  {"esc", "Escape"},
    {"backspace", "Backspace"}, {"delete", "Delete"},  {"insert", "Insert"},
    {"home", "Home"},           {"end", "End"},        {"pageup", "PageUp"},
    {"pagedown", "PageDown"},   {"up", "Up"},          {"down", "Down"},
    {"left", "Left"},           {"right", "Right"},    {"arrowup", "Up"},
    {"arrowdown", "Down"},      {"arrowleft", "Left"}, {"arrowright", "Right"},
}};

std::optional<std::string> key_of(std::string_view part) {
  if (part.size() == 1) {
    const auto c = static_cast<unsigned char>(part[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c)) return std::string(part);
    if (std::string_view(";',./\\`-=[]").find(part[0]) != std::string_view::npos) return std::string(part);
    return std::nullopt;
  }
  const std::string p = lower(part);
  if (p == "plus") return "Plus";
  if (p.size() <= 3 && p[0] == 'f' && std::isdigit(static_cast<unsigned char>(p[1])) && p[1] != '0') {
    int n = 0;
    for (char c : p.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& [spelling, name] : kNamedKeys)
    if (p == spelling) return std::string(name);
  return std::nullopt;
}

}  // namespace

std::string Accelerator::text() const {
  std::string out;
  if (modifiers & kControl) out += "Control+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

Accelerator parse_accelerator(std::string_view text) {
  const std::string_view whole = ascii_trim(text);
  if (whole.empty()) throw AcceleratorError("empty accelerator");
  Accelerator accel;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t plus = whole.find('+', start);
    if (plus == std::string_view::npos) plus = whole.size();
    const std::string_view part = ascii_trim(whole.substr(start, plus - start));
    start = plus + 1;
    if (part.empty()) throw AcceleratorError("empty part in accelerator \"" + std::string(whole) + "\"");
    if (auto mod = modifier_of(part)) {
      if (have_key) throw AcceleratorError("modifier \"" + std::string(part) + "\" after the key");
      if (accel.modifiers & *mod) throw AcceleratorError("modifier \"" + std::string(part) + "\" given twice");
      accel.modifiers |= *mod;
      continue;
    }
    auto key = key_of(part);
    if (!key) throw AcceleratorError("unknown key \"" + std::string(part) + "\"");
    if (have_key) throw AcceleratorError("more than one key in \"" + std::string(whole) + "\"");
    accel.key = std::move(*key);
    have_key = true;
  }
  if (!have_key) throw AcceleratorError("no key in \"" + std::string(whole) + "\"");
  return accel;
}

}  // namespace vory::platform
