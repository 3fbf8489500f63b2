#include "commands/shortcut_commands.h"

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "settings/prefs.h"
#include "text/text.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

core::Prefs stored_prefs(core::Store& store) {
  if (auto prefs = core::load_prefs(store)) return std::move(*prefs);
  return core::prefs_default();
}

void handsfree_toggle_task(shell::Shell& shell) {
  ToggleAnswer answer;
  try {
    answer = dictation_require_enabled(shell);
  } catch (const std::exception& e) {
    answer = {false, e.what()};
  }
  if (!answer.ok) log::info(kCommandsLogTarget, "[handsfree] {}", answer.text);
}

}  // namespace

ToggleAnswer dictation_require_enabled(shell::Shell& shell) {
  std::shared_ptr<DictationControl> dictation = shell.try_state<DictationControl>();
  if (!dictation) return {false, std::string(kDictationNotReady)};
  if (dictation->session_running()) {
    dictation->end_session();
    return {true, "stopped"};
  }
  std::shared_ptr<Core> core = shell.try_state<Core>();
  const core::Prefs prefs = core ? stored_prefs(core->store()) : core::prefs_default();
  if (!prefs.dictation_enabled) return {false, std::string(kDictationOff)};
  dictation->start_handsfree();
  return {true, "listening"};
}

// ---- ShortcutHost -------------------------------------------------------------------------------------

ShortcutHost::ShortcutHost(shell::Shell& shell, std::shared_ptr<platform::GlobalShortcuts> service,
                           asio::any_io_executor tasks)
    : shell_(shell), service_(std::move(service)), tasks_(std::move(tasks)) {}

std::shared_ptr<ShortcutHost> ShortcutHost::create(shell::Shell& shell,
                                                   std::shared_ptr<platform::GlobalShortcuts> service,
                                                   asio::any_io_executor tasks) {
  return std::make_shared<ShortcutHost>(shell, std::move(service), std::move(tasks));
}

void ShortcutHost::set_ask_toggle(std::function<void()> toggle) {
  MutexLock lock(toggle_mutex_);
  ask_toggle_ = std::move(toggle);
}

void ShortcutHost::set_capture_toggle(std::function<void()> toggle) {
  MutexLock lock(toggle_mutex_);
  capture_toggle_ = std::move(toggle);
}

void ShortcutHost::on_ask_pressed() {
  std::function<void()> toggle;
  {
    MutexLock lock(toggle_mutex_);
    toggle = ask_toggle_;
  }
  if (toggle)
    toggle();
  else
    log::info(kCommandsLogTarget, "[ask] shortcut pressed, but there is no panel to show yet");
}

platform::ShortcutHandler ShortcutHost::press_handler(std::string_view purpose) {
  std::weak_ptr<ShortcutHost> weak = weak_from_this();
  // The service calls these on its own thread; they only hand the press on.
  if (purpose == kAskPurpose) {
    return [weak](platform::ShortcutEvent event) {
      if (event != platform::ShortcutEvent::pressed) return;
      auto self = weak.lock();
      if (!self) return;
      self->shell_.post([weak] {
        if (auto host = weak.lock()) host->on_ask_pressed();
      });
    };
  }
  if (purpose == kCaptureShortcutPurpose) {
    return [weak](platform::ShortcutEvent event) {
      if (event != platform::ShortcutEvent::pressed) return;
      auto self = weak.lock();
      if (!self) return;
      self->shell_.post([weak] {
        auto host = weak.lock();
        if (!host) return;
        std::function<void()> toggle;
        {
          MutexLock lock(host->toggle_mutex_);
          toggle = host->capture_toggle_;
        }
        if (toggle) toggle();
      });
    };
  }
  return [weak](platform::ShortcutEvent event) {
    if (event != platform::ShortcutEvent::pressed) return;
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->tasks_, [weak] {
      if (auto host = weak.lock()) handsfree_toggle_task(host->shell_);
    });
  };
}

std::optional<std::string> ShortcutHost::on_main_thread(std::function<std::optional<std::string>()> work) {
  if (shell_.on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  // Work the main thread drops takes the promise with it, which ends the wait below.
  const bool queued = shell_.post([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) return std::string(kClosedChannel);
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::string(kClosedChannel);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> ShortcutHost::bind(std::string_view purpose, std::string_view text) {
  const std::string wanted(core::trim_unicode(text));
  MutexLock lock(registry_mutex_);
  if (std::optional<std::string> old = bound(purpose)) {
    if (*old == wanted) return std::nullopt;
    // A text that no longer parses can't have been bound; the error here changes nothing.
    on_main_thread([this, old = *old]() -> std::optional<std::string> {
      try {
        service_->unregister_shortcut(platform::parse_accelerator(old));
      } catch (const std::exception&) {
        // Ignored: the new binding is what matters, and an old one that is gone is no error.
      }
      return std::nullopt;
    });
    MutexLock entries(entries_mutex_);
    registry_.erase(registry_.find(purpose));
  }
  if (wanted.empty()) return std::nullopt;

  platform::Accelerator accelerator;
  try {
    accelerator = platform::parse_accelerator(wanted);
  } catch (const platform::AcceleratorError& e) {
    return std::string(e.what());
  }
  platform::ShortcutHandler handler = press_handler(purpose);
  std::optional<std::string> failure =
      on_main_thread([this, accelerator, handler = std::move(handler)]() -> std::optional<std::string> {
        try {
          service_->register_shortcut(accelerator, handler);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::nullopt;
      });
  if (!failure) {
    MutexLock entries(entries_mutex_);
    registry_.emplace(std::string(purpose), wanted);
  }
  return failure;
}

std::optional<std::string> ShortcutHost::bound(std::string_view purpose) const {
  MutexLock lock(entries_mutex_);
  auto it = registry_.find(purpose);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

void ShortcutHost::register_ask_shortcut(core::Runtime& runtime, std::string_view text) {
  const std::string s(core::trim_unicode(text));
  // The registry's lock is released inside bind(), before the status lock is taken below.
  if (s.empty()) {
    bind(kAskPurpose, "");
    runtime.set_shortcut_status("", false);
    return;
  }
  std::optional<std::string> failure = bind(kAskPurpose, s);
  if (!failure) {
    log::info(kCommandsLogTarget, "[ask] shortcut {} registered", s);
    runtime.set_shortcut_status(s, false);
    return;
  }
  if (s == kFallbackAskShortcut) {
    log::warn(kCommandsLogTarget, "[ask] shortcut {} not registered: {}", s, *failure);
    runtime.set_shortcut_status("", false);
    return;
  }
  log::warn(kCommandsLogTarget, "[ask] shortcut {} not registered ({}); falling back to {}", s, *failure,
            kFallbackAskShortcut);
  bind(kAskPurpose, "");
  if (std::optional<std::string> fallback_failure = bind(kAskPurpose, kFallbackAskShortcut)) {
    log::warn(kCommandsLogTarget, "[ask] fallback shortcut not registered either: {}", *fallback_failure);
    runtime.set_shortcut_status("", true);
    return;
  }
  runtime.set_shortcut_status(std::string(kFallbackAskShortcut), true);
}

void ShortcutHost::register_handsfree_shortcut(std::string_view text) {
  const std::string s(core::trim_unicode(text));
  if (std::optional<std::string> failure = bind(kHandsfreePurpose, s)) {
    log::warn(kCommandsLogTarget, "[handsfree] shortcut {} not registered: {}", s, *failure);
    return;
  }
  if (!s.empty()) log::info(kCommandsLogTarget, "[handsfree] shortcut {} registered", s);
}

// ---- set-up and the settings follower -------------------------------------------------------------------

void shortcuts_register(const std::shared_ptr<ShortcutHost>& host, Core& core) {
  const core::Prefs prefs = stored_prefs(core.store());
  host->register_ask_shortcut(core.runtime(), prefs.ask_shortcut);
  host->register_handsfree_shortcut(prefs.handsfree_shortcut);
  const core::RuntimeServices& services = core.runtime().services();
  spawn_detached(services.executor,
                 shortcut_prefs_watch(host, core.runtime_handle(), core.runtime().prefs_watch(), prefs.ask_shortcut,
                                      prefs.handsfree_shortcut, services.blocking_pool));
}

Task<void> shortcut_prefs_watch(std::shared_ptr<ShortcutHost> host, std::weak_ptr<core::Runtime> runtime,
                                WatchReceiver<core::Prefs> prefs, std::string ask, std::string handsfree,
                                asio::any_io_executor blocking) {
  for (;;) {
    const bool changed = co_await prefs.changed();
    if (!changed) co_return;
    core::Prefs now = prefs.borrow();
    const bool ask_changed = now.ask_shortcut != ask;
    const bool handsfree_changed = now.handsfree_shortcut != handsfree;
    if (!ask_changed && !handsfree_changed) continue;
    if (ask_changed) ask = now.ask_shortcut;
    if (handsfree_changed) handsfree = now.handsfree_shortcut;
    // The handle is taken only for the rebinding, so the follower never keeps the runtime alive.
    std::shared_ptr<core::Runtime> rt = runtime.lock();
    if (!rt) co_return;
    auto rebind = [host, rt, ask_changed, handsfree_changed, a = ask, h = handsfree] {
      if (ask_changed) host->register_ask_shortcut(*rt, a);
      if (handsfree_changed) host->register_handsfree_shortcut(h);
    };
    auto job = vory::run_blocking(blocking, std::move(rebind));
    co_await std::move(job);
  }
}

// ---- rows ---------------------------------------------------------------------------------------------

namespace {

shell::Response dictation_toggle(const CommandCall& call) {
  ToggleAnswer answer = dictation_require_enabled(call.shell);
  if (answer.ok) return shell::Response::ok(std::move(answer.text));
  return shell::Response::err(std::move(answer.text));
}

}  // namespace

void add_shortcut_commands(std::vector<Command>& rows) {
  rows.push_back(command("dictation_toggle", Runs::Task, dictation_toggle));
}

}  // namespace vory::desktop
