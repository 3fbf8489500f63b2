#include "input/input_setup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "store/history.h"
#include "input/speech_provider.h"
#include "layers.h"
#include "paste.h"
#include "clipboard.h"
#include "input/clip_store.h"
#include "settings/prefs.h"
#include "store/store.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::desktop {
namespace {

core::Prefs stored_prefs(core::Runtime& rt) { return core::load_prefs(rt.store()).value_or(core::prefs_default()); }

input::Binding modifiers_binding(input::Modifiers m) { return input::Binding{m, std::nullopt}; }

std::string_view cancel_reason_name(std::uint8_t data) {
  switch (static_cast<input::CancelReason>(data)) {
    case input::CancelReason::TooShort:
      return "TooShort";
    case input::CancelReason::Chord:
      return "Chord";
    case input::CancelReason::InputLost:
      return "InputLost";
    case input::CancelReason::Stopped:
      return "Stopped";
  }
  return "Stopped";
}

void paste_last_dictation(InputState& state) {
  std::shared_ptr<core::DictationController> c = state.controller();
  std::optional<std::string> text = c->last_dictation();
  if (!text) {
    try {
      std::vector<core::DictationRow> rows = core::store_list_dictations(c->runtime().store(), 1);
      if (!rows.empty()) text = rows.front().cleaned;
    } catch (const std::exception&) {
      log::warn_caught(kInputLogTarget, "repeat key: reading the newest dictation");
    }
  }
  if (!text) return;
  state.paste_in_background(std::move(*text));
}

// For a decimal number a double cannot hold: whether it is too small rather than too large. Its order
// of magnitude is the count of digits before the point (leading zeros aside), or minus the zeros that
// follow the point, plus the exponent.
bool below_every_double(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long long order = 0;
  if (e != std::string_view::npos) {
    std::string_view exponent = number.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    if (negative || exponent.starts_with('+')) exponent.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), value);
    if (ec == std::errc::result_out_of_range) return negative;
    order = negative ? -value : value;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) return order + static_cast<long long>(whole.size() - first) <= 0;
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  const std::size_t zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
  return order - static_cast<long long>(zeros) <= 0;
}

}  // namespace

std::uint64_t handsfree_silence_ms(std::optional<std::string_view> value) {
  if (!value || !utf8::is_valid(*value)) return kHandsFreeSilenceDefaultMs;
  std::string_view text = core::trim_unicode(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kHandsFreeSilenceDefaultMs;
  double minutes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  if (end != text.data() + text.size()) return kHandsFreeSilenceDefaultMs;
  // A number out of range comes back without a value: a huge one reads as infinite, so the default; a
  // tiny positive one as 0.
  if (ec == std::errc::result_out_of_range) {
    if (text.front() == '-') return kHandsFreeSilenceDefaultMs;
    return below_every_double(text) ? 0 : kHandsFreeSilenceDefaultMs;
  }
  if (ec != std::errc() || !std::isfinite(minutes)) return kHandsFreeSilenceDefaultMs;
  if (minutes == 0) return 0;
  if (minutes < 0) return kHandsFreeSilenceDefaultMs;
  const double ms = minutes * 60000.0;
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

input::HotkeyConfig hotkey_config_for(std::string_view key, platform::KeyboardLayout& layout) {
  using input::Side;
  std::vector<std::pair<input::Binding, std::uint8_t>> bindings;
  input::HotkeyConfig config;
  if (key == "right_ctrl") {
    bindings.push_back({modifiers_binding({.ctrl = Side::Right}), 1});
    bindings.push_back({modifiers_binding({.ctrl = Side::Right, .shift = Side::Right}), 0});
    config.hold_delay = Duration::zero();
  } else if (key == "right_option") {
    bindings.push_back({modifiers_binding({.alt = Side::Right}), 1});
    bindings.push_back({modifiers_binding({.shift = Side::Right, .alt = Side::Right}), 0});
    config.hold_delay = Duration::zero();
  } else {
    bindings.push_back({modifiers_binding({.ctrl = Side::Left}), 1});
    config.hold_delay = std::chrono::milliseconds(160);
  }
  for (const auto& [b, action] : bindings) config.bindings.push_back(input::binding_compile(b, action, layout));
  const input::Binding trigger{{.ctrl = Side::Either, .alt = Side::Either}, input::Key{input::KeyChar{U'v'}}};
  config.trigger = input::binding_compile(trigger, 0, layout);
  config.max_hold = std::chrono::seconds(120);
  config.track_taps = true;
  return config;
}

InputState::InputState(std::shared_ptr<core::DictationController> controller, InputKeyboard keyboard,
                       std::uint64_t silence_ms, std::shared_ptr<input::PasteState> paste_state)
    : controller_(std::move(controller)), keyboard_(std::move(keyboard)), paste_state_(std::move(paste_state)) {
  watch_.silence_ms = silence_ms;
}

InputState::~InputState() {
  // A paste in flight ends before the hook and the listener it may be typing past go.
  pastes_.join();
  stop_clipboard();
  stop_hook();
}

void InputState::paste_in_background(std::string text) {
  try {
    pastes_.spawn("vory-paste-last", [c = controller_, t = std::move(text)] { (void)c->inserter().paste(t); });
  } catch (const std::system_error&) {
    log::warn_caught(kInputLogTarget, "repeat key: starting the paste thread; the press is dropped");
  }
}

void InputState::apply_clipboard(bool on, const input::ClipHandler& sink) {
  MutexLock lock(clip_mutex_);
  if (!on) {
    if (clip_) input::clipboard_listener_stop(*clip_);
    clip_.reset();
    return;
  }
  if (clip_) return;
  try {
    clip_.emplace(input::clipboard_listener_start(sink));
    clip_failure_.reset();
  } catch (const std::exception& e) {
    // Tried again every few seconds while it fails: logged once per change.
    if (clip_failure_ != e.what()) log::warn(kInputLogTarget, "clipboard watcher: {}", e.what());
    clip_failure_ = e.what();
  }
}

bool InputState::note_prefs_unreadable(bool unreadable) {
  return !prefs_unreadable_.exchange(unreadable) && unreadable;
}

bool InputState::clipboard_running() const {
  MutexLock lock(clip_mutex_);
  return clip_.has_value();
}

void InputState::stop_clipboard() { apply_clipboard(false, nullptr); }

bool InputState::hook_running() const {
  MutexLock lock(hook_mutex_);
  return hook_.has_value();
}

void InputState::stop_hook() {
  MutexLock lock(hook_mutex_);
  if (hook_) {
    input::hotkeys_stop(*hook_);
    hook_.reset();
  }
}

InputState::HookApply InputState::apply_hook(const core::Prefs& prefs) {
  MutexLock lock(hook_mutex_);
  if (hook_) {
    const bool same = prefs.dictation_enabled && prefs.dictation_key == hook_key_;
    if (same && controller_->capture_in_flight()) return {true};  // a restart would drop the utterance
    // Dictation off or another key: what was said so far is processed before the hook goes.
    if (!same) controller_->end_capture();
    input::hotkeys_stop(*hook_);
    hook_.reset();
  }
  if (!prefs.dictation_enabled) {
    hook_failure_.reset();
    return {};
  }
  try {
    if (!keyboard_.make_hook || !keyboard_.layout) throw Error("no keyboard hook on this system");
    input::HotkeyConfig config = hotkey_config_for(prefs.dictation_key, *keyboard_.layout);
    InputState* self = this;
    hook_.emplace(input::hotkeys_start(
        std::move(config),
        [self](input::HotkeyCode code, std::uint8_t data) { input_dictation_event(*self, code, data); },
        keyboard_.make_hook, keyboard_.keys, controller_->runtime().clock()));
    hook_key_ = prefs.dictation_key;
    hook_failure_.reset();
  } catch (const std::exception& e) {
    // Tried again every 5 s while it fails: logged once per change.
    if (hook_failure_ != e.what()) log::warn(kInputLogTarget, "dictation hotkey unavailable: {}", e.what());
    hook_failure_ = e.what();
    return {.failed = true};
  }
  return {};
}

bool InputState::session_running() { return controller_->capture_in_flight(); }
void InputState::end_session() { controller_->end_capture(); }
void InputState::start_handsfree() {
  core::dictation_choose_route(*controller_, core::DictationMode::Locked, true);
  handsfree_active_->store(controller_->capture_in_flight());
}

std::chrono::seconds input_apply_prefs(core::Runtime& runtime, InputState& state) {
  const core::StoredPrefs stored = core::read_stored_prefs(runtime.store());
  const core::Prefs& prefs = stored.prefs;
  if (stored.unreadable) {
    // The defaults would turn an opted-out clipboard history back on: the listener stays as it is.
    if (state.note_prefs_unreadable(true))
      log::warn(kInputLogTarget, "preferences unreadable, clipboard history left as it was: {}", *stored.unreadable);
  } else {
    state.note_prefs_unreadable(false);
    state.apply_clipboard(prefs.clipboard_history, [store = runtime.store_handle()](input::ClipChange change) {
      input_store_clip(std::move(change), *store);
    });
  }
  const InputState::HookApply applied = state.apply_hook(prefs);
  // Set once from the outcome: clearing it before each retry would publish two status changes every
  // retry while the hook stays unavailable.
  if (!applied.deferred) {
    runtime.update_status_if_changed([failed = applied.failed](core::RuntimeStatus& s) {
      if (s.dictation.needs_accessibility == failed) return false;
      s.dictation.needs_accessibility = failed;
      return true;
    });
  }
  if (!state.controller()->capture_in_flight()) state.controller()->publish_status();
  if (applied.deferred) return kHookRetry;
  if (!state.hook_running() && prefs.dictation_enabled) return kHookRetry;
  return kHookRestart;
}

void input_exit_hand_over(InputState& state) {
  if (state.paste_state()) input::paste_flush_restores(*state.paste_state());
  if (input::clipboard_hand_over()) log::info(kInputLogTarget, "clipboard handed to the clipboard manager");
}

void input_dictation_event(InputState& state, input::HotkeyCode code, std::uint8_t data) {
  core::DictationController& c = *state.controller();
  switch (code) {
    case input::HotkeyCode::Start:
      core::dictation_choose_route(c, core::DictationMode::Hold, data != 0);
      break;
    case input::HotkeyCode::Lock:
      core::dictation_choose_route(c, core::DictationMode::Locked, true);
      state.handsfree_active().store(c.capture_in_flight());
      break;
    case input::HotkeyCode::Stop:
      c.end_capture();
      break;
    case input::HotkeyCode::Cancel:
      if (c.capture_in_flight()) log::info(kInputLogTarget, "dictation key: cancel ({})", cancel_reason_name(data));
      c.cancel();
      break;
    case input::HotkeyCode::Trigger:
      paste_last_dictation(state);
      break;
    case input::HotkeyCode::Pending:
      // Only the second press of a double tap is surely the dictation key's own: a first press of left
      // Ctrl is as likely Ctrl+C, and opening the microphone for every shortcut would show it in use
      // after every copy. Without a route the microphone would open for nothing.
      if (data != 0 && stored_prefs(c.runtime()).dictation_enabled && !c.capture_in_flight() &&
          core::dictation_route_exists(c))
        core::dictation_mic_warmup(state.controller());
      break;
  }
}

void handsfree_tick(core::Runtime& runtime, InputState& state, std::uint64_t now_ms) {
  core::DictationController& c = *state.controller();
  const bool in_flight = c.capture_in_flight();
  if (!in_flight) state.handsfree_active().store(false);
  const bool watched = in_flight && state.handsfree_active().load();
  bool stop = false;
  state.with_watch([&](HandsFreeWatch& w) {
    using Stage = HandsFreeWatch::Stage;
    if (!watched) {
      if (w.stage != Stage::Inactive) {
        w.stage = Stage::Inactive;
        runtime.cards().remove(kHandsFreeCardId);
      }
      return;
    }
    if (w.stage == Stage::Inactive) {
      w.stage = Stage::Listening;
      w.last_heard_ms = now_ms;
    } else if (runtime.dictation_level().load() > kHandsFreeSpeechLevel) {
      if (w.stage == Stage::Asked) runtime.cards().remove(kHandsFreeCardId);
      w.stage = Stage::Listening;
      w.last_heard_ms = now_ms;
    }
    if (w.silence_ms == 0) return;
    if (w.stage == Stage::Listening) {
      const std::uint64_t quiet = now_ms > w.last_heard_ms ? now_ms - w.last_heard_ms : 0;
      if (quiet >= w.silence_ms) {
        w.stage = Stage::Asked;
        w.ask_deadline_ms = now_ms + w.ask_ms;
        log::info(kInputLogTarget, "[handsfree] no speech, asking before stopping");
        core::Card card;
        card.id = std::string(kHandsFreeCardId);
        card.tier = std::string(kHandsFreeCardId);
        card.title = "Still dictating?";
        card.body = "Hands-free dictation hasn\u2019t heard you for a while. Vory turns it off when this runs out.";
        core::card_set_primary(card, "keep", "Keep going");
        core::card_set_secondary(card, "stop", "Stop");
        card.deadline_ms = static_cast<std::int64_t>(w.ask_deadline_ms);
        runtime.cards().push(std::move(card));
      }
    } else if (w.stage == Stage::Asked && now_ms >= w.ask_deadline_ms) {
      w.stage = Stage::Inactive;
      log::info(kInputLogTarget, "[handsfree] unanswered, stopping");
      stop = true;
    }
  });
  if (stop) {
    runtime.cards().remove(kHandsFreeCardId);
    c.end_capture();
    state.handsfree_active().store(false);
  }
}

Task<void> handsfree_ask_loop(std::shared_ptr<core::Runtime> runtime, std::shared_ptr<InputState> state) {
  Clock& clock = runtime->clock();
  // Only a dictation in flight has anything to watch. Between dictations the loop sleeps on the status,
  // which says "listening" only after the capture is in its slot, and starts its ticks afresh after it.
  WatchReceiver<core::RuntimeStatus> status = runtime->status_watcher();
  core::DictationController& controller = *state->controller();
  MonoTime next = clock.mono_now();
  for (;;) {
    handsfree_tick(*runtime, *state, static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0)));
    if (!controller.capture_in_flight()) {
      do {
        auto changed = status.changed();
        if (!co_await std::move(changed)) co_return;  // the runtime is gone
      } while (!controller.capture_in_flight());
      next = clock.mono_now();
      continue;
    }
    next += kHandsFreeTick;
    co_await clock.async_sleep_until(next);
  }
}

Task<void> input_task_run(std::shared_ptr<core::Runtime> runtime, std::shared_ptr<InputState> state) {
  WatchReceiver<core::Prefs> prefs = runtime->prefs_watch();
  Clock& clock = runtime->clock();
  for (;;) {
    // Starting and stopping the hook waits for its threads: the blocking pool does that.
    auto applying = run_blocking(runtime->services().blocking_pool,
                                 [runtime, state] { return input_apply_prefs(*runtime, *state); });
    const std::chrono::seconds wait = co_await std::move(applying);
    auto waiting = with_timeout(clock, wait, prefs.changed());
    auto changed = co_await std::move(waiting);
    if (changed && !*changed) co_return;  // the runtime is gone
  }
}

std::shared_ptr<InputState> input_setup(shell::Shell& shell, std::shared_ptr<core::Runtime> runtime,
                                        std::shared_ptr<stt::EngineHandle> engine, InputSetupOptions options) {
  // 1-2. The inserter, the provider and the controller.
  auto paste_state = std::make_shared<input::PasteState>();
  core::DictationOptions dictation;
  dictation.self_pid = static_cast<std::uint32_t>(::getpid());
  dictation.inserter = std::make_shared<DesktopInserter>(paste_state, dictation.self_pid);
  if (engine) {
    std::weak_ptr<core::Runtime> weak = runtime;
    dictation.provider = std::make_shared<DesktopSpeechProvider>(engine, [weak] {
      std::shared_ptr<core::Runtime> rt = weak.lock();
      return rt ? stored_prefs(*rt) : core::prefs_default();
    });
  }
  dictation.policy = std::move(options.policy);
  dictation.audio_host = std::move(options.audio_host);
  std::shared_ptr<core::DictationController> controller = core::DictationController::create(runtime, dictation);

  // 3-5. The silence window and the managed input state.
  const char* silence = std::getenv("VORY_HANDSFREE_SILENCE_MINUTES");
  auto state = std::make_shared<InputState>(
      controller, std::move(options.keyboard),
      handsfree_silence_ms(silence ? std::optional<std::string_view>(silence) : std::nullopt), paste_state);
  shell.manage(state);
  shell.manage<DictationControl>(state);

  // 6. The hands-free watchdog.
  const auto& executor = runtime->services().executor;
  spawn_detached(executor, handsfree_ask_loop(runtime, state));

  // 7. The clipboard writer the clip commands use.
  runtime->set_clipboard_writer([](std::string_view text) -> std::optional<std::string> {
    try {
      input::clipboard_put_text(text, /*hidden=*/false);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });

  // 8-9. The clip-image folder and its clean-up.
  core::clips_set_folder(runtime->data_dir() / "clips");
  try {
    auto lock = runtime->store().lock();
    core::clips_gc_image_files(lock);
  } catch (const std::exception& e) {
    log::warn(kInputLogTarget, "clipboard history: {}", e.what());
  }

  // 10. The input task.
  spawn_detached(executor, input_task_run(runtime, state));
  return state;
}

InputKeyboard input_keyboard_x11() {
  InputKeyboard k;
  input::InputLayers layers = input::input_layers();
  k.keys = layers.key_state;
  k.layout = layers.layout;
  if (k.keys && k.layout) {
    k.make_hook = [](std::vector<platform::SwallowableKey> keys) {
      return platform::make_x11_keyboard_hook(std::move(keys));
    };
  }
  return k;
}

}  // namespace vory::desktop
