#pragma once
// The system's credential store: small secrets (the session token) kept by the operating system under
// a service name and an account name, instead of in a file of ours.
//
// Linux: the Secret Service (GNOME Keyring, KWallet, KeePassXC) over the session bus when one is there;
// otherwise the secret lives in this process's memory only and is gone at exit. It is never written to
// a file in the clear. make_credential_store() makes that choice once; callers see only this interface.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vory/base/clock.h"

namespace vory::platform {

// The session token's entry: the application identifier (identity.h) is its service name.
inline constexpr std::string_view kSessionTokenAccount = "session-token";

class CredentialError : public std::runtime_error {
 public:
  enum class Kind {
    unavailable,  // the store could not be reached or refused access (locked, no permission)
    invalid,      // the store refused the request itself (a bad name, a secret it cannot hold)
    failed,       // any other failure, with the store's own description
  };
  CredentialError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Where secrets actually go; the memory-only answer is the documented "none" of a system without a
// store, and the program tells the user the token will not survive a restart.
enum class CredentialBacking { secret_service, memory_only, fake };

// Thread-safe; calls may block on the store (a D-Bus round trip, or a prompt the store shows the user;
// the system's store bounds that wait, see make_bounded_credential_store).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the entry, or nullopt when there is no entry. Throws CredentialError.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry. Throws CredentialError.
  virtual void write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the entry; false when there was none. Throws CredentialError.
  virtual bool remove(std::string_view service, std::string_view account) = 0;
  virtual CredentialBacking backing() const = 0;
};

const char* to_string(CredentialBacking backing);

// The system's store: the Secret Service when one answers on the session bus, else memory only.
std::unique_ptr<CredentialStore> make_credential_store();
// Each Linux kind on its own. The Secret Service store is nullptr when none is reachable.
std::unique_ptr<CredentialStore> make_secret_service_store();
std::unique_ptr<CredentialStore> make_memory_credential_store();

// How long the system's store may take over one call before it counts as unavailable.
inline constexpr std::chrono::seconds kCredentialCallLimit{5};

// `inner` with a time limit on every call: each runs on a thread of its own while the caller waits at
// most `limit` of `clock`'s time, then gets CredentialError(unavailable). A call still pending (a keyring
// prompt nobody answers) keeps its thread and `inner` alive and is never waited for, not even at exit;
// until it returns, later calls fail at once instead of queueing behind it. `clock` must outlive the
// calls made through the store.
std::unique_ptr<CredentialStore> make_bounded_credential_store(std::unique_ptr<CredentialStore> inner, Clock& clock,
                                                               Duration limit = kCredentialCallLimit);

}  // namespace vory::platform
