#include "signin.h"

#include <exception>

#include "net/stream.h"
#include "net/upload_store.h"
#include "net/uploader.h"
#include "vory/base/log.h"
#include "vory/platform/identity.h"

namespace vory::core {

namespace {

constexpr std::string_view kTarget = kRuntimeLogTarget;

// Relays one status channel into the ingest channel, in order, until either end is gone.
template <typename T, typename Convert>
Task<void> status_forwarder(Receiver<T> source, Sender<IngestMessage> ingest, Convert convert) {
  while (true) {
    std::optional<T> item = co_await source.recv();
    if (!item) break;
    if (!ingest.send(convert(std::move(*item)))) break;
  }
  source.close();
}

Task<void> stream_status_forwarder(Receiver<StreamLink> source, Sender<IngestMessage> ingest) {
  auto run =
      status_forwarder(std::move(source), std::move(ingest), [](StreamLink link) { return IngestMessage(link); });
  co_await std::move(run);
}

Task<void> upload_status_forwarder(Receiver<UploadStatus> source, Sender<IngestMessage> ingest) {
  auto run = status_forwarder(std::move(source), std::move(ingest), [](UploadStatus u) {
    return IngestMessage(Vitals{u.pending_segments, std::move(u.last_error), u.backend_supports_native});
  });
  co_await std::move(run);
}

}  // namespace

std::optional<std::string> account_key(const User& user) {
  if (user.id && !user.id->is_null()) {
    if (user.id->is_string()) {
      std::string id = user.id->get<std::string>();
      if (id.empty()) return std::nullopt;
      return id;
    }
    return user.id->dump();
  }
  if (user.email && !user.email->empty()) return *user.email;
  return std::nullopt;
}

// ---- credential entry ---------------------------------------------------------------------------------

std::optional<std::string> credential_read_token(platform::CredentialStore& store) {
  return store.read(platform::kApplicationIdentifier, platform::kSessionTokenAccount);
}

bool credential_write_token(platform::CredentialStore& store, const std::string& token) {
  try {
    store.write(platform::kApplicationIdentifier, platform::kSessionTokenAccount, token);
    return true;
  } catch (const platform::CredentialError& e) {
    log::warn(kTarget, "keychain write failed: {}", e.what());
    return false;
  }
}

// ---- the account --------------------------------------------------------------------------------------

Account::Account(Setup setup)
    : services_(setup.services),
      store_(std::move(setup.store)),
      endpoints_(std::move(setup.endpoints)),
      version_(std::move(setup.version)),
      status_(setup.status),
      ingest_(std::move(setup.ingest)),
      on_connection_(std::move(setup.on_connection)) {}

std::optional<ApiClient> Account::account_context() const {
  MutexLock lock(connection_mutex_);
  if (!connection_) return std::nullopt;
  return connection_->account;
}

std::optional<SessionEventSender> Account::session_events() const {
  MutexLock lock(connection_mutex_);
  if (!connection_) return std::nullopt;
  return connection_->events;
}

std::shared_ptr<Notify> Account::uploader_wake() const {
  MutexLock lock(connection_mutex_);
  if (!connection_) return nullptr;
  return connection_->uploader_wake;
}

bool Account::same_session(std::string_view token) const {
  {
    MutexLock lock(signin_mutex_);
    if (validating_ && validating_->token == token) return true;
  }
  MutexLock lock(connection_mutex_);
  return connection_ && connection_->account.token == token;
}

std::optional<std::uint64_t> Account::begin_run(const std::string& token) {
  MutexLock lock(signin_mutex_);
  bool in_use = false;
  {
    MutexLock conn(connection_mutex_);
    in_use = connection_ && connection_->account.token == token;
  }
  if (in_use || (validating_ && validating_->token == token)) return std::nullopt;
  const std::uint64_t generation = ++signin_generation_;
  validating_ = Validation{token, generation};
  return generation;
}

void Account::end_run(std::uint64_t generation) {
  MutexLock lock(signin_mutex_);
  if (validating_ && validating_->generation == generation) validating_.reset();
}

void Account::cancel_runs() {
  MutexLock lock(signin_mutex_);
  ++signin_generation_;
  validating_.reset();
}

void Account::set_saved_token(std::optional<std::string> token) {
  MutexLock lock(saved_token_mutex_);
  saved_token_ = std::move(token);
}

void Account::save_token(const std::string& token) {
  MutexLock lock(saved_token_mutex_);
  if (saved_token_ == token) return;
  platform::CredentialStore* store = services_.credentials.get();
  if (store && credential_write_token(*store, token)) saved_token_ = token;
}

bool Account::saved_token_is_other(const std::string& token) const {
  MutexLock lock(saved_token_mutex_);
  return saved_token_ && *saved_token_ != token;
}

bool Account::connected_with_other(const std::string& token) const {
  MutexLock lock(connection_mutex_);
  return connection_ && connection_->account.token != token;
}

void Account::set_connection(std::optional<SignedInConnection> connection) {
  std::optional<SignedInConnection> old;
  std::optional<ApiClient> copy;
  if (connection) copy = connection->account;
  {
    MutexLock lock(connection_mutex_);
    old = std::move(connection_);
    connection_ = std::move(connection);
  }
  if (on_connection_) on_connection_(std::move(copy));
  // `old` goes here, outside the lock: its event sender (the stream ends with the last one) and its
  // uploader, which is aborted.
  if (old && old->uploader_task.valid()) old->uploader_task.abort();
}

void Account::delete_token() {
  if (platform::CredentialStore* store = services_.credentials.get()) {
    try {
      store->remove(platform::kApplicationIdentifier, platform::kSessionTokenAccount);
    } catch (const platform::CredentialError& e) {
      // A store that cannot delete cannot hand the token out either; there is nothing to retry.
      log::debug(kTarget, "keychain delete failed: {}", e.what());
    }
  }
  set_saved_token(std::nullopt);
}

SignedInConnection Account::start_connection(ApiClient account, const User& user) {
  const asio::any_io_executor& ex = services_.executor;
  SignedInConnection c;
  c.account = account;

  auto [links_tx, links_rx] = unbounded_channel<StreamLink>();
  c.events = stream_spawn(ex, *services_.clock, account.endpoints.stream_url, account.token, std::move(links_tx));
  spawn_detached(ex, stream_status_forwarder(std::move(links_rx), ingest_));

  auto [status_tx, status_rx] = unbounded_channel<UploadStatus>();
  UploaderConfig config{std::make_shared<StoreUploadStore>(store_), std::move(account), std::move(status_tx),
                        account_key(user), services_.blocking_pool};
  UploaderHandle uploader = upload_loop(ex, *services_.clock, std::move(config));
  spawn_detached(ex, upload_status_forwarder(std::move(status_rx), ingest_));
  c.uploader_wake = std::move(uploader.wake);
  c.uploader_task = std::move(uploader.task);
  return c;
}

// ---- tasks --------------------------------------------------------------------------------------------

Task<void> Account::restore(std::shared_ptr<Account> self) {
  platform::CredentialStore* store = self->services_.credentials.get();
  if (!store) co_return;
  std::optional<std::string> token;
  try {
    token = credential_read_token(*store);
  } catch (const platform::CredentialError& e) {
    log::warn(kTarget, "keychain read failed: {}", e.what());
    co_return;
  }
  if (!token || token->empty()) co_return;
  self->set_saved_token(*token);
  auto run = sign_in(self, std::move(*token), std::nullopt);
  co_await std::move(run);
}

Task<void> Account::sign_in(std::shared_ptr<Account> self, std::string token, std::optional<std::string> device_id) {
  Account& a = *self;
  Store& store = *a.store_;
  Clock& clock = *a.services_.clock;

  if (device_id && !device_id->empty()) {
    std::optional<std::string> stored;
    try {
      stored = store_get_kv(store, kDeviceIdKey);
    } catch (const std::exception&) {
      log::warn_caught(kTarget, "reading the stored device id");  // the handed-over id is written anyway
    }
    if (!stored || *stored != *device_id) {
      try {
        store_put_kv(store, kDeviceIdKey, *device_id);
      } catch (const std::exception& e) {
        // The check goes on with the device id stored before, if any.
        log::warn(kTarget, "storing the device id failed: {}", e.what());
      }
    }
  }

  const std::optional<std::uint64_t> begun = a.begin_run(token);
  if (!begun) co_return;
  const std::uint64_t generation = *begun;
  struct EndRun {
    Account& a;
    std::uint64_t generation;
    ~EndRun() { a.end_run(generation); }
  } end_run{a, generation};

  for (;;) {
    std::string device;
    try {
      device = store_get_kv(store, kDeviceIdKey).value_or("");
    } catch (const std::exception&) {
      log::warn_caught(kTarget, "reading the stored device id");
    }
    ApiClient account = api_client_new(a.endpoints_, token, std::move(device), a.version_, a.services_.blocking_pool);
    const bool current = a.if_current(
        generation, [&] { a.update_status([](RuntimeStatus& s) { s.auth.status = auth_status::kValidating; }); });
    if (!current) co_return;

    std::optional<User> user;
    bool refused = false;
    std::string failure;
    try {
      auto request = api_get_user(account);
      User answer = co_await std::move(request);
      user = std::move(answer);
    } catch (const ApiError& e) {
      if (e.kind() == ApiError::Kind::NotSignedIn) {
        refused = true;
      } else {
        failure = e.what();
      }
    } catch (const std::exception& e) {
      if (is_abort(std::current_exception())) throw;
      failure = e.what();
    }

    if (user) {
      a.if_current(generation, [&] {
        a.save_token(token);
        a.set_connection(a.start_connection(account, *user));
        a.update_status([&](RuntimeStatus& s) {
          s.auth.status = auth_status::kSignedIn;
          s.auth.user = std::move(*user);
          s.error.reset();
        });
      });
      co_return;
    }

    if (refused) {
      log::warn(kTarget, "sign-in token refused (401) by {}/api/v1/auth/session", a.endpoints_.auth_url);
      a.if_current(generation, [&] {
        // A refused hand-over must not cost the user an earlier token that was accepted: its stored
        // copy and its connection stay.
        if (!a.saved_token_is_other(token)) a.delete_token();
        if (a.connected_with_other(token)) {
          a.update_status([](RuntimeStatus& s) { s.auth.status = auth_status::kSignedIn; });
        } else {
          a.set_connection(std::nullopt);
          a.update_status([](RuntimeStatus& s) {
            s.auth.status = auth_status::kSignedOut;
            s.auth.user.reset();
          });
        }
      });
      co_return;
    }

    log::warn(kTarget, "token validation failed: {}", failure);
    const bool waiting = a.if_current(
        generation, [&] { a.update_status([](RuntimeStatus& s) { s.auth.status = auth_status::kOffline; }); });
    if (!waiting) co_return;

    co_await clock.async_sleep_for(kSignInRetry);

    bool again = false;
    a.if_current(generation, [&] { again = a.status_.borrow().auth.status == auth_status::kOffline; });
    if (!again) co_return;
  }
}

Task<void> Account::sign_out(std::shared_ptr<Account> self) {
  Account& a = *self;
  a.cancel_runs();
  if (std::optional<ApiClient> account = a.account_context()) {
    try {
      auto request = api_logout(std::move(*account));
      co_await std::move(request);
    } catch (const std::exception&) {
      if (is_abort(std::current_exception())) throw;
      // The backend session may outlive this one; signing out here must not depend on reaching it.
      log::warn_caught(kTarget, "telling the backend about the sign-out");
    }
  }
  a.delete_token();
  a.set_connection(std::nullopt);
  a.update_status([](RuntimeStatus& s) {
    s.auth.status = auth_status::kSignedOut;
    s.auth.user.reset();
  });
}

}  // namespace vory::core
