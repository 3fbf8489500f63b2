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

// Whether a well-known name has an owner on a connection, kept from the bus's NameOwnerChanged notices
// (applied when asked, from a main context of the watch's own) after one question at the start, instead
// of a call to the name at every probe only to hear that nobody holds it. A name that has an owner is
// still asked every time, so a service that stops answering still counts as locked.
class NameOwnerWatch {
 public:
  NameOwnerWatch(GDBusConnection* bus, const char* name) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                       "/org/freedesktop/DBus", name, G_DBUS_SIGNAL_FLAGS_NONE,
                                       &NameOwnerWatch::on_changed, this, nullptr);
    g_main_context_pop_thread_default(ctx_);
    // Asked after subscribing, so that no change falls between the answer and the notices.
    const int timeout = static_cast<int>(kPresenceAnswerTimeout.count());
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, nullptr);
    if (reply) {
      gboolean owned = TRUE;
      g_variant_get(reply, "(b)", &owned);
      owned_ = owned;
      g_variant_unref(reply);
    }
  }
  NameOwnerWatch(const NameOwnerWatch&) = delete;
  NameOwnerWatch& operator=(const NameOwnerWatch&) = delete;

  // Lives as long as the process: its subscription holds a pointer to it.
  bool owned() {
    while (g_main_context_iteration(ctx_, FALSE)) {}
    return owned_;
  }

 private:
  static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                         gpointer self) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    static_cast<NameOwnerWatch*>(self)->owned_ = new_owner != nullptr && *new_owner != '\0';
  }

  GDBusConnection* bus_;
  GMainContext* ctx_ = nullptr;
  bool owned_ = true;  // when the bus cannot tell, the name itself is asked
};

// Whether the desktop's screen saver may answer on the session bus: asked of the name only while
// someone holds it. Without a session bus the question goes on as before and finds no service.
bool screen_saver_on_bus() {
  static Mutex mutex;
  static NameOwnerWatch* watch VORY_GUARDED_BY(mutex) = nullptr;
  if (!session_bus_named()) return true;
  MutexLock lock(mutex);
  if (!watch) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return true;
    watch = new NameOwnerWatch(bus, "org.freedesktop.ScreenSaver");
    g_object_unref(bus);
  }
  return watch->owned();
}

}  // namespace

std::optional<bool> session_lock_state() {
  const Answer logind = ask_bool(G_BUS_TYPE_SYSTEM, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                 "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), true);
  if (logind != Answer::no_service) return logind == Answer::locked;
  if (!screen_saver_on_bus()) return std::nullopt;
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
