// Presence on Linux: the idle time from the X server's screen saver extension, and the lock state from
// logind's LockedHint of our session, else from the desktop's ScreenSaver interface. A question that
// goes unanswered for a second counts as locked, as a desktop that cannot be switched to does on
// Windows: a probe that cannot tell must not keep a forgotten recording running.

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>

#include "session_bus.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/idle.h"
#include "vory/platform/presence.h"

namespace vory::platform {

namespace {

enum class Answer { unlocked, locked, no_service };

// One boolean from a D-Bus call; no_service when the bus or the name is not there, locked when the
// call timed out.
Answer ask_bool(GBusType bus_type, const char* name, const char* path, const char* iface, const char* method,
                GVariant* args, bool property) {
  GError* error = nullptr;
  // A session bus the environment does not name is not autolaunched: nothing would answer on it.
  GDBusConnection* bus =
      bus_type == G_BUS_TYPE_SESSION && !session_bus_named() ? nullptr : g_bus_get_sync(bus_type, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return Answer::no_service;
  }
  const int timeout = static_cast<int>(kPresenceAnswerTimeout.count());
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &error);
  Answer answer = Answer::no_service;
  if (reply) {
    GVariant* value = nullptr;
    if (property) {
      GVariant* boxed = nullptr;
      g_variant_get(reply, "(v)", &boxed);
      value = boxed;
    } else {
      value = g_variant_get_child_value(reply, 0);
    }
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      answer = g_variant_get_boolean(value) ? Answer::locked : Answer::unlocked;
    } else {
      answer = Answer::locked;
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  } else if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    answer = Answer::locked;
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return answer;
}

}  // namespace

std::optional<bool> session_lock_state() {
  const Answer logind = ask_bool(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                 "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), true);
  if (logind != Answer::no_service) return logind == Answer::locked;
  const Answer saver = ask_bool(G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", "GetActive", nullptr, false);
  if (saver == Answer::no_service) return std::nullopt;
  return saver == Answer::locked;
}

namespace {

// Neither service answers: the lock state cannot be known, which counts as locked.
bool session_locked() { return session_lock_state().value_or(true); }

class LinuxPresence final : public PresenceProbe {
 public:
  Presence probe(std::uint64_t now_ms) override {
    MutexLock lock(mutex_);
    // The idle monitor keeps one X connection across probes instead of opening a display each time.
    const auto idle_time = idle_->idle_time();
    const std::uint64_t idle = idle_time ? static_cast<std::uint64_t>(idle_time->count()) : 0;
    Presence p;
    p.last_input_ms = now_ms < idle ? 0 : now_ms - idle;
    p.locked = session_locked();
    return p;
  }

 private:
  Mutex mutex_;  // one probe at a time
  std::unique_ptr<IdleMonitor> idle_ VORY_PT_GUARDED_BY(mutex_) = make_idle_monitor();
};

}  // namespace

std::shared_ptr<PresenceProbe> make_linux_presence() { return std::make_shared<LinuxPresence>(); }

}  // namespace vory::platform
