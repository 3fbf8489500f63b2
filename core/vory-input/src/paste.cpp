#include "paste.h"

#include <array>
#include <optional>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "clipboard.h"
#include "layers.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/utf8.h"

namespace vory::input {
namespace {

namespace vk = platform::vk;

bool blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = utf8::decode_at(text, pos);
    if (!c) return false;
    if (!utf8::is_white_space(*c)) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 8> kTerminals = {"warp",   "kitty",     "hyper",       "tabby",
                                                        "mintty", "alacritty", "wezterm-gui", "windowsterminal"};
// Their Linux counterparts (kitty, alacritty and wezterm-gui are in both lists).
constexpr std::array<std::string_view, 10> kLinuxTerminals = {
    "gnome-terminal-server", "konsole",    "xfce4-terminal", "tilix", "terminator",
    "mate-terminal",         "lxterminal", "foot",           "xterm", "urxvt"};

// Terminals that bind no key to the CLIPBOARD by default; their Shift+Insert pastes PRIMARY.
constexpr std::array<std::string_view, 2> kPrimaryTerminals = {"xterm", "urxvt"};

constexpr std::array<std::string_view, 4> kRemoteDesktops = {"mstsc", "msrdc", "xfreerdp", "remmina"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view n : list)
    if (n == name) return true;
  return false;
}

// The text of a saved clipboard, for a restore that can only keep text; a text beyond the budget is not
// kept either.
std::optional<std::string> read_text(platform::Clipboard& c) {
  for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
    try {
      if (auto b = c.read_at_most(t, kSaveAllLimit)) return b;
    } catch (const platform::ClipboardTooLarge&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Everything the clipboard holds, so that a picture or a copied file list survives the paste.
SavedClipboard save_clipboard(platform::Clipboard& c) {
  try {
    const std::vector<std::string> targets = c.targets();
    if (targets.empty()) return SavedNoFormats{};
    std::vector<platform::ClipboardItem> items;
    std::size_t total = 0;
    bool over = false;
    for (const std::string& t : targets) {
      // Each target is read with what is left of the budget as its cap: a large picture is never read
      // whole (and held in memory, with the paste lock taken) only to be dropped.
      std::optional<std::string> bytes;
      try {
        bytes = c.read_at_most(t, kSaveAllLimit - total);
      } catch (const platform::ClipboardTooLarge&) {
        over = true;
        break;
      }
      if (!bytes) continue;
      total += bytes->size();
      items.push_back({t, std::move(*bytes)});
    }
    if (over) {
      log::info(kPasteTarget, "vory-input: the clipboard holds more than {} MiB; only its text is kept for the restore",
                kSaveAllLimit >> 20);
      items.clear();
      if (auto text = read_text(c)) return SavedText{std::move(*text)};
      return SavedNotSaved{};
    }
    if (items.empty()) return SavedNotSaved{};
    return SavedItems{std::move(items)};
  } catch (const platform::ClipboardError& e) {
    log::info(kPasteTarget, "vory-input: the clipboard could not be saved: {}", e.what());
    return SavedNotSaved{};
  }
}

void forget_saved(PasteState& s) {
  MutexLock lock(s.mutex);
  ++s.generation;
  s.saved = SavedNotSaved{};
  s.pending = false;
}

PasteOutcome copy_fallback(PasteState& s, std::string_view text, PasteFallbackReason reason) {
  forget_saved(s);
  clipboard_put_text(text, true);
  return PasteOutcome::left(reason);
}

bool modifiers_held(platform::KeyStateReader* keys) {
  if (keys == nullptr) return false;
  return keys->is_down(vk::kShift) || keys->is_down(vk::kMenu) || keys->is_down(vk::kLWin) || keys->is_down(vk::kRWin);
}

}  // namespace

bool paste_wants_shift(ShiftMode mode, std::string_view name) {
  switch (mode) {
    case ShiftMode::Never:
      return false;
    case ShiftMode::Always:
      return name != "java" && name != "javaw";
    case ShiftMode::Terminals:
      return listed(kTerminals, name) || listed(kLinuxTerminals, name);
  }
  return false;
}

bool paste_is_remote_desktop(std::string_view name) { return listed(kRemoteDesktops, name); }

bool paste_uses_primary(std::string_view name) { return listed(kPrimaryTerminals, name); }

PasteOutcome paste_text(const std::shared_ptr<PasteState>& state, std::string_view text, const PasteOptions& options) {
  if (blank(text)) throw Error("refusing to paste an empty transcript");
  PasteState& s = *state;
  const InputLayers layers = input_layers();

  std::optional<FrontmostApp> target = options.target ? options.target : frontmost_app(false);
  if (target && target->pid && *target->pid == static_cast<std::uint32_t>(::getpid()))
    return copy_fallback(s, text, PasteFallbackReason::TargetIsVory);

  const MonoTime deadline = s.clock.mono_now() + options.modifier_wait;
  while (modifiers_held(layers.key_state.get())) {
    if (s.clock.mono_now() >= deadline) return copy_fallback(s, text, PasteFallbackReason::ModifiersHeld);
    s.clock.sleep_for(kModifierPoll);
  }

  const std::string name = target ? target->name : std::string();
  const bool remote = paste_is_remote_desktop(name);
  const std::shared_ptr<platform::Clipboard> primary = paste_uses_primary(name) ? layers.primary : nullptr;
  // Ctrl+Shift+V would reach such a terminal as plain keys and paste nothing: the text stays for the user.
  if (paste_uses_primary(name) && !primary) return copy_fallback(s, text, PasteFallbackReason::PostFailed);

  std::uint64_t generation;
  std::optional<std::string> primary_failure;
  {
    MutexLock lock(s.mutex);
    std::shared_ptr<platform::Clipboard> clipboard;
    std::uint32_t seq0 = 0;
    std::optional<std::string> unreachable;
    try {
      clipboard = clipboard_layer();
      seq0 = clipboard->sequence();
    } catch (const std::exception& e) {  // none installed, or no display to reach it on
      unreachable = e.what();
    }
    if (unreachable) {
      // No clipboard to borrow (no display): nothing can be pasted and the text is left nowhere, which
      // only an error tells the caller.
      ++s.generation;
      s.saved = SavedNotSaved{};
      s.pending = false;
      throw Error(fmt::format("nothing was pasted: {}", *unreachable));
    }
    SavedClipboard old = save_clipboard(*clipboard);
    if (clipboard->sequence() != seq0) throw Error("the clipboard changed while the transcript was being prepared");
    std::uint32_t seq1;
    try {
      seq1 = clipboard->write(text_items(text, true));
    } catch (const platform::ClipboardError& e) {
      throw Error(e.what());
    }
    clipboard_note_own_write(seq1);
    if (primary) {
      try {
        s.primary_seq = primary->write(text_items(text, true));
        s.primary_pending = true;
      } catch (const platform::ClipboardError& e) {
        primary_failure = e.what();
      }
    }
    generation = ++s.generation;
    // A paste right after another whose restore has not run: the clipboard holds our previous text, and
    // what the user had before that is what goes back.
    if (!(s.pending && s.own_seq == seq0)) {
      s.saved = std::move(old);
      s.pending = true;
    }
    s.own_seq = seq1;
  }

  if (primary_failure) {
    log::warn(kPasteTarget, "vory-input: the transcript could not be offered as PRIMARY: {}", *primary_failure);
    return copy_fallback(s, text, PasteFallbackReason::PostFailed);
  }

  if (remote) s.clock.sleep_for(kRemoteDesktopPause);

  std::vector<platform::InjectedKey> keys;
  if (primary) {
    keys = {{vk::kShift, true}, {vk::kInsert, true}, {vk::kInsert, false}, {vk::kShift, false}};
  } else {
    const bool shift = paste_wants_shift(options.shift_mode, name);
    // A Ctrl the user holds is neither pressed nor let go by us. The tap that stops a latched dictation is
    // often still down when the text is ready, and its release can land between this look and the V (the
    // keys go out one by one here), which would type a bare "v": so while one Ctrl is held the paste goes
    // with the other one.
    platform::KeyStateReader* held = layers.key_state.get();
    const bool left = held && held->is_down(vk::kLControl);
    const bool right = held && held->is_down(vk::kRControl);
    std::optional<std::uint16_t> ctrl;
    if (!left && !right)
      ctrl = vk::kControl;
    else if (left != right)
      ctrl = left ? vk::kRControl : vk::kLControl;
    if (ctrl) keys.push_back({*ctrl, true});
    if (shift) keys.push_back({vk::kShift, true});
    keys.push_back({vk::kV, true});
    keys.push_back({vk::kV, false});
    if (shift) keys.push_back({vk::kShift, false});
    if (ctrl) keys.push_back({*ctrl, false});
  }
  const std::size_t accepted = layers.injector ? layers.injector->send(keys) : 0;
  if (accepted < keys.size()) {
    std::vector<platform::InjectedKey> ups;
    for (const auto& k : keys)
      if (!k.down) ups.push_back(k);
    if (layers.injector) layers.injector->send(ups);
    log::warn(
        kPasteTarget, "vory-input: {}",
        fmt::format("the X server accepted only {} of {} paste events; nothing was pasted", accepted, keys.size()));
    forget_saved(s);
    return PasteOutcome::left(PasteFallbackReason::PostFailed);
  }

  if (options.restore_clipboard) {
    const Duration delay = remote ? Duration(kRemoteDesktopRestoreDelay) : Duration(kRestoreDelay);
    try {
      PasteState* owner = state.get();
      auto done = std::make_shared<std::atomic<bool>>(false);
      MutexLock lock(s.restores_mutex);
      // Finished restores are joined here; the state owns the rest until it goes.
      std::erase_if(s.restores, [](const PasteState::Restore& r) { return r.done->load(); });
      s.restores.push_back({spawn_named("vory-input-restore",
                                        [generation, owner, delay, done](std::stop_token stop) {
                                          paste_restore_clipboard(generation, *owner, delay, std::move(stop));
                                          *done = true;
                                        }),
                            done});
    } catch (const std::system_error& e) {
      throw Error(e.what());
    }
  } else {
    forget_saved(s);
  }
  return PasteOutcome::sent();
}

PasteState::~PasteState() { paste_flush_restores(*this); }

void paste_flush_restores(PasteState& state) {
  std::vector<PasteState::Restore> restores;
  {
    MutexLock lock(state.restores_mutex);
    restores.swap(state.restores);
  }
  // A stop cuts the wait short; the newest restore then runs at once, older ones find it superseded.
  for (auto& r : restores) r.thread.request_stop();
  restores.clear();  // joins
}

void paste_restore_clipboard(std::uint64_t generation, PasteState& s, Duration delay, std::stop_token stop) {
  s.clock.sleep_for(delay, std::move(stop));
  MutexLock lock(s.mutex);
  if (s.generation != generation) return;
  try {
    auto clipboard = clipboard_layer();
    if (s.pending && clipboard->sequence() == s.own_seq) {
      s.pending = false;
      SavedClipboard saved = std::exchange(s.saved, SavedNotSaved{});
      if (auto* t = std::get_if<SavedText>(&saved)) {
        clipboard_put_text(t->text, false);
      } else if (std::holds_alternative<SavedNoFormats>(saved)) {
        try {
          clipboard_note_own_write(clipboard->clear());
        } catch (const platform::ClipboardError& e) {
          throw Error(e.what());
        }
      } else if (auto* items = std::get_if<SavedItems>(&saved)) {
        clipboard_put_items(std::move(items->items));
      }
    } else {
      s.saved = SavedNotSaved{};
      s.pending = false;
    }
  } catch (const std::exception& e) {
    log::warn(kPasteTarget, "vory-input: could not restore the clipboard: {}", e.what());
  }
  // The transcript does not stay on offer as a selection; one the user made since is left alone.
  if (std::exchange(s.primary_pending, false)) {
    try {
      if (auto primary = input_layers().primary; primary && primary->sequence() == s.primary_seq) primary->clear();
    } catch (const platform::ClipboardError& e) {
      log::warn(kPasteTarget, "vory-input: could not give up PRIMARY: {}", e.what());
    }
  }
}

}  // namespace vory::input
