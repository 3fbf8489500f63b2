#pragma once
// The account: the session token in the system's credential store, its check against the backend (with
// a retry every 20 s while the backend cannot be reached), the signed-in connection and sign-out.
//
// Several checks may run at once (a stored token at start-up, hand-overs from the web app). Each run is
// tagged with a generation when it starts; only the newest run's answer changes anything, and a
// sign-out ends every run in flight, so a late answer for an older token never undoes a newer sign-in
// or a sign-out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "recording/account_link.h"
#include "recording/ingest.h"
#include "runtime/runtime_services.h"
#include "runtime/runtime_status.h"
#include "store/store.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/credential_store.h"

namespace vory::core {

inline constexpr std::chrono::seconds kSignInRetry{20};
inline constexpr std::string_view kDeviceIdKey = "device_id";
// The web app's sign-in page, opened in the default browser.
inline constexpr std::string_view kSignInPath = "/login?from=desktop";

// The key the uploader knows the account by: the user's id as text (a JSON text as it is, any other value
// in its compact JSON form), else the email; none when both are empty or absent.
std::optional<std::string> account_key(const User& user);

// The session token's credential entry.
std::optional<std::string> credential_read_token(platform::CredentialStore& store);
// True when the store accepted the token; a refusal is logged.
bool credential_write_token(platform::CredentialStore& store, const std::string& token);

// Present exactly while a token is accepted. Removing or replacing it drops the session-event sender
// (the meeting stream ends with its last sender) and aborts the uploader.
struct SignedInConnection {
  ApiClient account;
  std::optional<SessionEventSender> events;
  std::shared_ptr<Notify> uploader_wake;
  TaskHandle<void> uploader_task;
};

class Account final : public AccountLink {
 public:
  struct Setup {
    const RuntimeServices& services;
    std::shared_ptr<Store> store;
    Endpoints endpoints;
    std::string version;
    WatchSender<RuntimeStatus>& status;
    Sender<IngestMessage> ingest;
    // Told of every installed or removed connection, after the connection lock is released (the
    // snapshot side keeps its own copy of the account).
    std::function<void(std::optional<ApiClient>)> on_connection;
  };
  explicit Account(Setup setup);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Checks the token with the backend and, when it is accepted, installs the connection. Outcomes are
  // reported only through the sign-in status. `self` keeps the account alive for the run.
  static Task<void> sign_in(std::shared_ptr<Account> self, std::string token, std::optional<std::string> device_id);
  // Restores the stored token at start-up and signs in with it.
  static Task<void> restore(std::shared_ptr<Account> self);
  // Ends every run in flight, tells the backend (a failure there changes nothing), forgets the token and
  // removes the connection.
  static Task<void> sign_out(std::shared_ptr<Account> self);

  // Installs a connection, or removes the current one with none.
  void set_connection(std::optional<SignedInConnection> connection);
  // Deletes the credential entry (failures are of no consequence: there is nothing left to sign in with
  // either way) and forgets the saved token.
  void delete_token();

  std::optional<ApiClient> account_context() const override;
  std::optional<SessionEventSender> session_events() const override;
  std::shared_ptr<Notify> uploader_wake() const override;
  // The token equals the one being validated or the signed-in one.
  bool same_session(std::string_view token) const;

 private:
  // The token whose check runs, tagged with the generation of its run; the newest run is the only one
  // whose answer may change anything.
  struct Validation {
    std::string token;
    std::uint64_t generation = 0;
  };

  // Runs f under signin_mutex_ when `generation` is still the newest run; false when it is not.
  template <typename F>
  bool if_current(std::uint64_t generation, F&& f) VORY_EXCLUDES(signin_mutex_) {
    MutexLock lock(signin_mutex_);
    if (signin_generation_ != generation) return false;
    std::forward<F>(f)();
    return true;
  }
  // Starts a run unless the token is being checked or is in use: its generation, or none.
  std::optional<std::uint64_t> begin_run(const std::string& token);
  void end_run(std::uint64_t generation);
  void cancel_runs();
  void set_saved_token(std::optional<std::string> token);
  // Writes the token to the credential store unless it is known to be there.
  void save_token(const std::string& token);
  bool saved_token_is_other(const std::string& token) const;
  bool connected_with_other(const std::string& token) const;
  // The stream, the uploader and their two relays of a newly accepted token.
  SignedInConnection start_connection(ApiClient account, const User& user);
  template <typename F>
  void update_status(F&& f) {
    status_.send_modify(std::forward<F>(f));
  }

  const RuntimeServices& services_;
  const std::shared_ptr<Store> store_;
  const Endpoints endpoints_;
  const std::string version_;
  WatchSender<RuntimeStatus>& status_;
  Sender<IngestMessage> ingest_;
  const std::function<void(std::optional<ApiClient>)> on_connection_;

  // Lock order: signin_mutex_ before connection_mutex_ and the status lock; each of the others is taken
  // on its own.
  mutable Mutex signin_mutex_ VORY_ACQUIRED_BEFORE(connection_mutex_);
  std::optional<Validation> validating_ VORY_GUARDED_BY(signin_mutex_);
  std::uint64_t signin_generation_ VORY_GUARDED_BY(signin_mutex_) = 0;

  mutable Mutex connection_mutex_;
  std::optional<SignedInConnection> connection_ VORY_GUARDED_BY(connection_mutex_);

  mutable Mutex saved_token_mutex_;
  std::optional<std::string> saved_token_ VORY_GUARDED_BY(saved_token_mutex_);
};

}  // namespace vory::core
