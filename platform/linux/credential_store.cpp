// The Linux credential store: the Secret Service over D-Bus, or this process's memory when no Secret
// Service is running (a headless machine, a minimal desktop). The secret is never put in a file of ours.
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "session_bus.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/credential_store.h"
#include "vory/platform/identity.h"

namespace vory::platform {
namespace {

// How long the availability check waits for the bus; a running bus answers at once.
constexpr int kBusProbeTimeoutMs = 2000;

const char* kSecretsBusName = "org.freedesktop.secrets";

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    MutexLock lock(m_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    MutexLock lock(m_);
    entries_[key(service, account)] = std::string(secret);
  }
  bool remove(std::string_view service, std::string_view account) override {
    MutexLock lock(m_);
    return entries_.erase(key(service, account)) > 0;
  }
  CredentialBacking backing() const override { return CredentialBacking::memory_only; }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  Mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> entries_ VORY_GUARDED_BY(m_);
};

constexpr std::string_view kSchemaSuffix = ".Credential";

// The schema's name is built at compile time, not held in a static std::string: a call that outlived its time
// limit still runs on its own thread while the program exits, and a string's exit-time destructor would free the
// name under it.
constexpr auto kSchemaName = [] {
  std::array<char, kApplicationIdentifier.size() + kSchemaSuffix.size() + 1> out{};
  std::copy(kApplicationIdentifier.begin(), kApplicationIdentifier.end(), out.begin());
  std::copy(kSchemaSuffix.begin(), kSchemaSuffix.end(), out.begin() + kApplicationIdentifier.size());
  return out;
}();

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = kSchemaName.data();
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() { g_clear_error(&error); }
};

bool means_no_entry(const GError* e) { return e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT; }

CredentialError to_error(const char* what, const GError* e) {
  auto kind = CredentialError::Kind::failed;
  if ((e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) ||
      (e->domain == G_DBUS_ERROR &&
       (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NO_REPLY ||
        e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
        e->code == G_DBUS_ERROR_DISCONNECTED)) ||
      (e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_CLOSED))) {
    kind = CredentialError::Kind::unavailable;
  } else if (e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_INVALID_ARGS) {
    kind = CredentialError::Kind::invalid;
  }
  return CredentialError(kind, std::string(what) + ": " + (e->message ? e->message : "unknown error"));
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    MutexLock lock(m_);
    GErrorHolder err;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err.error) {
      if (means_no_entry(err.error)) return std::nullopt;
      throw to_error("reading the secret", err.error);
    }
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);  // wipes the store's copy
    return out;
  }

  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service), a(account), v(secret);
    const std::string label = s + " (" + a + ")";
    MutexLock lock(m_);
    GErrorHolder err;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &err.error,
                                   "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err.error) throw to_error("storing the secret", err.error);
    if (!ok) throw CredentialError(CredentialError::Kind::failed, "storing the secret: refused by the store");
  }

  bool remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    MutexLock lock(m_);
    GErrorHolder err;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err.error) {
      if (means_no_entry(err.error)) return false;
      throw to_error("deleting the secret", err.error);
    }
    return removed != FALSE;
  }

  CredentialBacking backing() const override { return CredentialBacking::secret_service; }

 private:
  // One request at a time: libsecret's sync calls each spin a private main loop. It guards the calls, not
  // data, so nothing here carries an annotation.
  Mutex m_;
};

bool call_bool(GDBusConnection* bus, const char* method) {
  GErrorHolder err;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                  kBusProbeTimeoutMs, nullptr, &err.error);
  if (reply == nullptr) return false;
  gboolean value = FALSE;
  g_variant_get(reply, "(b)", &value);
  g_variant_unref(reply);
  return value != FALSE;
}

bool activatable(GDBusConnection* bus) {
  GErrorHolder err;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusProbeTimeoutMs, nullptr, &err.error);
  if (reply == nullptr) return false;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  bool found = false;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (std::string_view(name) == kSecretsBusName) found = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

// A Secret Service is usable when its name is owned on the session bus or the bus can start it.
// Without a session bus address GLib would try to autolaunch a bus; a headless run must not do that.
bool secret_service_reachable() {
  if (!session_bus_named()) return false;
  GErrorHolder err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  if (bus == nullptr) return false;
  const bool found = call_bool(bus, "NameHasOwner") || activatable(bus);
  g_object_unref(bus);
  return found;
}

}  // namespace

std::unique_ptr<CredentialStore> make_memory_credential_store() { return std::make_unique<MemoryCredentialStore>(); }

std::unique_ptr<CredentialStore> make_secret_service_store() {
  if (!secret_service_reachable()) return nullptr;
  return std::make_unique<SecretServiceStore>();
}

std::unique_ptr<CredentialStore> make_credential_store() {
  // A Secret Service call waits for as long as the keyring's prompter is open; the program bounds it
  // instead, so a sign-in or the exit never waits on a prompt nobody answers.
  if (auto store = make_secret_service_store())
    return make_bounded_credential_store(std::move(store), SystemClock::instance());
  static std::once_flag logged;
  std::call_once(logged, [] {
    vory::log::warn("vory_platform::credential_store",
                    "no Secret Service on the session bus; the session token is kept in memory only and "
                    "is not kept across restarts");
  });
  return make_memory_credential_store();
}

}  // namespace vory::platform
