#include "hotkey.h"

#include <fmt/format.h>

#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"

namespace vory::input {
namespace {

using Kind = HoldPhase::Kind;
using platform::KeyEvent;
using platform::modifier_bit;

// The process-wide hook slot: at most one installed hook, and the modifier mask its procedure keeps.
struct HookSlot {
  Mutex mutex;
  std::shared_ptr<HotkeyState> state VORY_GUARDED_BY(mutex);
  std::uint16_t mask VORY_GUARDED_BY(mutex) = 0;
};
HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

bool is_short(Duration d) { return d < kTapWindow; }

// Keys that never interrupt a modifier-only hold: Escape and 5.
bool interrupt_exempt(std::uint16_t vk) { return vk == 27 || vk == 53; }

struct Step {
  HotkeyState& s;
  const KeyEvent& event;
  MonoTime now;
  std::vector<HotkeyEvent> events;
  bool swallow = false;
  std::optional<std::size_t> x;
  bool other_key = false;

  const CompiledBinding& binding(std::size_t i) const { return s.config.bindings[i]; }

  void own_key(std::size_t i) VORY_REQUIRES(s.mutex) {
    const CompiledBinding& b = binding(i);
    if (event.down && modifier_bit(event.vk) == 0 && b.kind == BindingKind::KeyCode && b.vk == event.vk) {
      s.swallowed_keys.insert(event.vk);
      swallow = true;
    }
  }
  bool held(std::size_t i) const VORY_REQUIRES(s.mutex) {
    const CompiledBinding& b = binding(i);
    if (!modifiers_satisfied(b.modifiers, s.mask)) return false;
    return b.kind != BindingKind::KeyCode || s.held_keys.count(b.vk) != 0;
  }
  bool interrupts(std::size_t i) const VORY_REQUIRES(s.mutex) {
    const CompiledBinding& b = binding(i);
    return other_key || (modifiers_satisfied(b.modifiers, s.mask) && !modifiers_exact(b.modifiers, s.mask));
  }
  std::optional<MonoTime> release_mark() const {
    return s.config.track_taps ? std::optional<MonoTime>(now) : std::nullopt;
  }
  void enter_held(std::size_t i, std::optional<MonoTime> last_tap) VORY_REQUIRES(s.mutex) {
    s.phase = {Kind::Held, i, last_tap, now};
    s.release_seen_at.reset();
  }

  void run_phase() VORY_REQUIRES(s.mutex) {
    HoldPhase& p = s.phase;
    switch (p.kind) {
      case Kind::Idle: {
        if (!x) return;
        std::optional<MonoTime> last_tap;
        if (s.config.track_taps && p.last && is_short(now - *p.last)) last_tap = p.last;
        if (s.config.hold_delay != Duration::zero()) {
          p = {Kind::Armed, *x, last_tap, now};
          events.push_back(HotkeyEvent{HotkeyCode::Pending, static_cast<std::uint8_t>(last_tap ? 1 : 0)});
        } else {
          enter_held(*x, last_tap);
          events.push_back(HotkeyEvent::start(binding(*x).action));
        }
        own_key(*x);
        return;
      }
      case Kind::Armed: {
        const std::size_t i = p.index;
        if (!held(i)) {
          if (p.last && is_short(now - *p.last)) {
            p = {Kind::Latched, i, std::nullopt, {}};
            events.push_back(HotkeyEvent::start(binding(i).action));
            events.push_back(HotkeyEvent::of(HotkeyCode::Lock));
          } else {
            p = {Kind::Idle, 0, release_mark(), {}};
          }
        } else if (interrupts(i)) {
          p = {Kind::AwaitRelease, 0, std::nullopt, {}};
        } else if (x && *x != i) {
          p.index = *x;
          own_key(*x);
        }
        return;
      }
      case Kind::Held: {
        const std::size_t i = p.index;
        const bool early = is_short(now - p.at);
        if (!held(i)) {
          if (p.last && is_short(now - *p.last)) {
            p = {Kind::Latched, i, std::nullopt, {}};
            events.push_back(HotkeyEvent::of(HotkeyCode::Lock));
          } else {
            p = {Kind::Idle, 0, release_mark(), {}};
            events.push_back(early ? HotkeyEvent::cancel(CancelReason::TooShort) : HotkeyEvent::of(HotkeyCode::Stop));
          }
        } else if (x && *x != i && early) {
          enter_held(*x, std::nullopt);
          events.push_back(HotkeyEvent::cancel(CancelReason::Chord));
          events.push_back(HotkeyEvent::start(binding(*x).action));
          own_key(*x);
        } else if ((early && interrupts(i)) || (binding(i).kind == BindingKind::ModifiersOnly && other_key)) {
          p = {Kind::AwaitRelease, 0, std::nullopt, {}};
          events.push_back(HotkeyEvent::cancel(CancelReason::Chord));
        }
        return;
      }
      case Kind::Latched:
        own_key(p.index);
        if (x) {
          p = {Kind::AwaitRelease, 0, std::nullopt, {}};
          events.push_back(HotkeyEvent::of(HotkeyCode::Stop));
        }
        return;
      case Kind::AwaitRelease:
        if (s.mask == 0 && s.held_keys.empty()) p = {Kind::Idle, 0, std::nullopt, {}};
        return;
    }
  }
};

// The worker's repairs also reset the mask the hook procedure keeps, or the next event would bring the
// stale modifiers back.
void slot_mask_reset(const HotkeyState& s, std::uint16_t mask) {
  HookSlot& slot = hook_slot();
  MutexLock lock(slot.mutex);
  if (slot.state.get() == &s) slot.mask = mask;
}

bool keys_believed_down(const HotkeyState& s) VORY_REQUIRES(s.mutex) { return !s.held_keys.empty() || s.mask != 0; }

}  // namespace

bool hotkey_hook_event(HotkeyState& s, const KeyEvent& event, std::uint16_t mask, MonoTime now) {
  Step step{s, event, now, {}, false, std::nullopt, false};
  const bool main_key = modifier_bit(event.vk) == 0;
  {
    MutexLock lock(s.mutex);
    step.s.mutex.assert_held();  // step.s is s: the analysis does not see through the reference
    const std::uint16_t before = s.mask;
    s.mask = mask;
    const std::span<const CompiledBinding> table(s.config.bindings);
    const MatchEvent match{main_key, event.down, event.vk, mask};
    bool triggered = false;
    if (main_key && event.down) {
      const bool repeat = !s.held_keys.insert(event.vk).second;
      if (s.swallowed_keys.count(event.vk)) step.swallow = true;
      if (!repeat) {
        const auto& t = s.config.trigger;
        if (t && t->kind == BindingKind::KeyCode && t->vk == event.vk && modifiers_exact(t->modifiers, mask)) {
          if (s.phase.kind == Kind::Held || s.phase.kind == Kind::Latched)
            step.events.push_back(HotkeyEvent::cancel(CancelReason::Chord));
          s.phase = {Kind::AwaitRelease, 0, std::nullopt, {}};
          s.swallowed_keys.insert(event.vk);
          step.swallow = true;
          step.events.push_back(HotkeyEvent::of(HotkeyCode::Trigger));
          triggered = true;
        } else {
          step.x = find_binding(table, match, true, before, !s.held_keys.empty());
          bool used = false;
          for (const CompiledBinding& b : table) used = used || (b.kind == BindingKind::KeyCode && b.vk == event.vk);
          step.other_key = !interrupt_exempt(event.vk) && !used;
        }
      } else {
        step.x = find_binding(table, match, false, before, !s.held_keys.empty());
      }
    } else if (main_key) {
      s.held_keys.erase(event.vk);
      if (s.swallowed_keys.erase(event.vk)) step.swallow = true;
      step.x = find_binding(table, match, false, before, !s.held_keys.empty());
    } else {
      step.x = find_binding(table, match, false, before, !s.held_keys.empty());
    }
    if (!triggered) step.run_phase();
  }
  if (!step.events.empty()) {
    s.sender.send(HookMessage{HookMessage::Type::Batch, std::move(step.events)});
  } else {
    bool quiet;
    {
      MutexLock lock(s.mutex);
      quiet = (s.phase.kind == Kind::Idle || s.phase.kind == Kind::Latched) && !keys_believed_down(s);
    }
    if (!quiet) s.sender.send(HookMessage{HookMessage::Type::Wake, {}});
  }
  return step.swallow && main_key;
}

bool hotkey_hook_proc(const KeyEvent& event, MonoTime now) {
  if (event.injected && event.marked) return false;
  HookSlot& slot = hook_slot();
  std::shared_ptr<HotkeyState> state;
  std::uint16_t mask;
  {
    MutexLock lock(slot.mutex);
    if (!slot.state) return false;
    if (const std::uint16_t bit = modifier_bit(event.vk)) {
      if (event.down)
        slot.mask |= bit;
      else
        slot.mask &= static_cast<std::uint16_t>(~bit);
    }
    state = slot.state;
    mask = slot.mask;
  }
  return hotkey_hook_event(*state, event, mask, now);
}

bool hotkey_hook_active() {
  HookSlot& slot = hook_slot();
  MutexLock lock(slot.mutex);
  return slot.state != nullptr;
}

void hotkey_install_hook(const std::function<void(HookReport)>& ready, std::shared_ptr<HotkeyState> state,
                         const HookFactory& make_hook, Clock& clock) {
  HookSlot& slot = hook_slot();
  {
    MutexLock lock(slot.mutex);
    if (slot.state) {
      ready({nullptr, "the Vory keyboard hook is already active"});
      return;
    }
    slot.state = state;
  }
  // However the thread ends, the slot is free again for a later start.
  struct EmptySlot {
    HookSlot& slot;
    ~EmptySlot() {
      MutexLock lock(slot.mutex);
      slot.state.reset();
    }
  } const empty_slot{slot};
  std::vector<platform::SwallowableKey> swallowable;
  for (const CompiledBinding& b : state->config.bindings)
    if (b.kind == BindingKind::KeyCode) swallowable.push_back(swallowable_key_of(b));
  if (state->config.trigger && state->config.trigger->kind == BindingKind::KeyCode)
    swallowable.push_back(swallowable_key_of(*state->config.trigger));
  std::shared_ptr<platform::KeyboardHook> hook;
  try {
    hook = make_hook(std::move(swallowable));
  } catch (const std::exception& e) {
    ready({nullptr, fmt::format("could not install the keyboard hook: {}", e.what())});
    return;
  }
  {
    MutexLock lock(slot.mutex);
    slot.mask = hook->modifier_mask();
  }
  ready({hook, ""});
  const auto lost = hook->run([&clock](const KeyEvent& e) { return hotkey_hook_proc(e, clock.mono_now()); });
  if (lost) log::warn(kHotkeyTarget, "vory-input: the keyboard hook ended: {}", *lost);
}

void hotkey_thread_run(Receiver<HookMessage> rx, std::shared_ptr<HotkeyState> state, const HotkeySink& sink,
                       platform::KeyStateReader& keys, Clock& clock) {
  HotkeyState& s = *state;
  auto deliver = [&sink](const std::vector<HotkeyEvent>& events) {
    for (const HotkeyEvent& e : events) sink(e.code, e.data);
  };
  // The physical keys are a round trip to the window system: asked at most once per poll, not for each
  // key event, which would slow every key typed while the hook runs.
  std::optional<MonoTime> asked_physical;
  for (;;) {
    std::optional<MonoTime> wake;
    {
      MutexLock lock(s.mutex);
      const MonoTime now = clock.mono_now();
      const HoldPhase p = s.phase;  // a copy, read under the lock (the analysis loses a reference here)
      switch (p.kind) {
        case Kind::Armed:
          wake = p.at + s.config.hold_delay;
          break;
        case Kind::Held:
          wake = p.at + s.config.max_hold;
          if (s.config.bindings[p.index].kind == BindingKind::ModifiersOnly) wake = std::min(*wake, now + kWorkerPoll);
          break;
        case Kind::Idle:
        case Kind::Latched:
          if (keys_believed_down(s)) wake = now + kWorkerPoll;
          break;
        case Kind::AwaitRelease:
          wake = now + kWorkerPoll;
          break;
      }
    }
    std::optional<HookMessage> msg;
    if (wake) {
      const MonoTime now = clock.mono_now();
      msg = rx.recv_blocking_for(*wake > now ? *wake - now : Duration::zero(), clock);
      if (!msg && rx.is_ended()) return;
    } else {
      msg = rx.recv_blocking();
      if (!msg) return;
    }
    if (msg) {
      if (msg->type == HookMessage::Type::Shutdown) return;
      if (msg->type == HookMessage::Type::Batch) deliver(msg->events);
    }

    // Timers.
    std::vector<HotkeyEvent> due;
    bool modifier_hold = false;
    bool watch_neutral = false;
    {
      MutexLock lock(s.mutex);
      const MonoTime now = clock.mono_now();
      HoldPhase& p = s.phase;
      if (p.kind == Kind::Armed && now - p.at >= s.config.hold_delay) {
        p = {Kind::Held, p.index, p.last, p.at};
        s.release_seen_at.reset();
        due.push_back(HotkeyEvent::start(s.config.bindings[p.index].action));
      } else if (p.kind == Kind::Held && now - p.at >= s.config.max_hold) {
        p = {Kind::AwaitRelease, 0, std::nullopt, {}};
        due.push_back(HotkeyEvent::of(HotkeyCode::Stop));
      }
      modifier_hold = p.kind == Kind::Held && s.config.bindings[p.index].kind == BindingKind::ModifiersOnly;
      watch_neutral =
          ((p.kind == Kind::Idle || p.kind == Kind::Latched) && keys_believed_down(s)) || p.kind == Kind::AwaitRelease;
      if (!watch_neutral) s.neutral_since.reset();
    }
    deliver(due);
    if (modifier_hold || watch_neutral) {
      const MonoTime now = clock.mono_now();
      if (asked_physical && now - *asked_physical < kWorkerPoll) continue;
      asked_physical = now;
    }

    // A hold whose keys went up without a key-up reaching the hook.
    if (modifier_hold) {
      const std::uint16_t physical = keys.modifier_mask();
      std::optional<HotkeyEvent> end;
      {
        MutexLock lock(s.mutex);
        const MonoTime now = clock.mono_now();
        HoldPhase& p = s.phase;
        if (p.kind == Kind::Held) {
          if (modifiers_satisfied(s.config.bindings[p.index].modifiers, physical)) {
            s.release_seen_at.reset();
          } else if (!s.release_seen_at) {
            s.release_seen_at = now;
          } else if (now - *s.release_seen_at >= kReleaseGrace) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.release_seen_at).count();
            log::warn(kHotkeyTarget,
                      "vory-input: hold key physically released for {} ms without a key-up; ending the hold", ms);
            const MonoTime seen = *s.release_seen_at;
            s.mask = physical;
            s.held_keys.clear();
            s.swallowed_keys.clear();
            s.release_seen_at.reset();
            s.neutral_since.reset();
            end =
                is_short(seen - p.at) ? HotkeyEvent::cancel(CancelReason::TooShort) : HotkeyEvent::of(HotkeyCode::Stop);
            p = {Kind::Idle, 0, std::nullopt, {}};
          }
        }
      }
      if (end) {
        slot_mask_reset(s, physical);
        sink(end->code, end->data);
      }
    }

    // Keys believed held while the keyboard is physically neutral.
    if (watch_neutral) {
      const bool up = keys.all_keys_up();
      MutexUniqueLock lock(s.mutex);
      const MonoTime now = clock.mono_now();
      HoldPhase& p = s.phase;
      const bool still =
          ((p.kind == Kind::Idle || p.kind == Kind::Latched) && keys_believed_down(s)) || p.kind == Kind::AwaitRelease;
      if (!still || !up) {
        s.neutral_since.reset();
      } else if (!s.neutral_since) {
        s.neutral_since = now;
      } else if (now - *s.neutral_since >= kNeutralGrace) {
        log::warn(kHotkeyTarget, "vory-input: resynchronized {} stale key(s) after a neutral keyboard",
                  s.held_keys.size());
        s.held_keys.clear();
        s.swallowed_keys.clear();
        s.mask = 0;
        s.neutral_since.reset();
        if (p.kind != Kind::Latched) p = {Kind::Idle, 0, std::nullopt, {}};
        lock.unlock();
        slot_mask_reset(s, 0);
      }
    }
  }
}

RunningHotkeys hotkeys_start(HotkeyConfig config, HotkeySink sink, const HookFactory& make_hook,
                             std::shared_ptr<platform::KeyStateReader> keys, Clock& clock) {
  auto [tx, rx] = unbounded_channel<HookMessage>();
  auto state = std::make_shared<HotkeyState>(std::move(config), std::move(tx));
  auto [report_tx, report_rx] = oneshot<HookReport>();
  auto report_sender = std::make_shared<decltype(report_tx)>(std::move(report_tx));
  // The thread holds the only sender, so its end without a report reaches the wait below.
  std::jthread hook_thread =
      spawn_named("vory-input-hook", [state, make_hook, report_sender = std::move(report_sender), &clock]() mutable {
        try {
          hotkey_install_hook([&](HookReport r) { report_sender->send(std::move(r)); }, state, make_hook, clock);
        } catch (...) {
          // An escaped failure would end the program; the thread ends instead, and a start that still
          // waits for its report hears that it never came.
          log::warn_caught(kHotkeyTarget, "vory-input: the keyboard hook thread");
        }
        report_sender.reset();
      });
  std::optional<HookReport> report = report_rx.recv_blocking();
  if (!report || !report->hook) {
    hook_thread.join();
    throw Error(report ? report->error : "the hook thread exited before it was ready");
  }
  RunningHotkeys running;
  running.state = state;
  running.hook_thread = MessageThread{std::move(hook_thread), report->hook};
  running.worker =
      spawn_named("vory-input-worker", [rx = std::move(rx), state, sink = std::move(sink), keys, &clock]() mutable {
        hotkey_thread_run(std::move(rx), state, sink, *keys, clock);
      });
  return running;
}

void message_thread_stop(std::optional<MessageThread>& thread) {
  if (!thread) return;
  MessageThread t = std::move(*thread);
  thread.reset();
  if (t.hook) t.hook->stop();
  if (t.thread.joinable()) t.thread.join();
}

void hotkeys_stop(RunningHotkeys& running) {
  message_thread_stop(running.hook_thread);
  if (!running.worker) return;
  std::jthread worker = std::move(*running.worker);
  running.worker.reset();
  if (running.state) {
    HotkeyState& s = *running.state;
    bool dictating;
    {
      MutexLock lock(s.mutex);
      dictating = s.phase.kind == Kind::Held || s.phase.kind == Kind::Latched;
      s.phase = {Kind::AwaitRelease, 0, std::nullopt, {}};
    }
    if (dictating) s.sender.send(HookMessage{HookMessage::Type::Batch, {HotkeyEvent::cancel(CancelReason::Stopped)}});
    s.sender.send(HookMessage{HookMessage::Type::Shutdown, {}});
  }
  if (worker.joinable()) worker.join();
}

}  // namespace vory::input
