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

// The stream, the uploader and their two relays of a newly accepted token.
SignedInConnection start_connection(Runtime& rt, ApiClient account, const User& user) {
  const asio::any_io_executor& ex = rt.services().executor;
  SignedInConnection c;
  c.account = account;

  auto [links_tx, links_rx] = unbounded_channel<StreamLink>();
  c.events = stream_spawn(ex, rt.clock(), account.endpoints.stream_url, account.token, std::move(links_tx));
  spawn_detached(ex, stream_status_forwarder(std::move(links_rx), rt.ingest_sender()));

  auto [status_tx, status_rx] = unbounded_channel<UploadStatus>();
  UploaderConfig config{std::make_shared<StoreUploadStore>(rt.store_handle()), std::move(account), std::move(status_tx),
                        account_key(user), rt.services().blocking_pool};
  UploaderHandle uploader = upload_loop(ex, rt.clock(), std::move(config));
  spawn_detached(ex, upload_status_forwarder(std::move(status_rx), rt.ingest_sender()));
  c.uploader_wake = std::move(uploader.wake);
  c.uploader_task = std::move(uploader.task);
  return c;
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

// The sign-in machinery reaches the runtime's sign-in slots; every helper here takes them one at a
// time, except that the checks of a run's generation hold signin_mutex_ around the few writes the
// answer makes (connection_mutex_ and the status lock nest inside it, never the other way round).
class SignIn {
 public:
  // Runs f under signin_mutex_ when `generation` is still the newest run; false when it is not.
  template <typename F>
  static bool if_current(Runtime& rt, std::uint64_t generation, F&& f) {
    std::lock_guard lock(rt.signin_mutex_);
    if (rt.signin_generation_ != generation) return false;
    std::forward<F>(f)();
    return true;
  }

  // Starts a run unless the token is being checked or is in use: its generation, or none.
  static std::optional<std::uint64_t> begin(Runtime& rt, const std::string& token) {
    std::lock_guard lock(rt.signin_mutex_);
    bool in_use = false;
    {
      std::lock_guard conn(rt.connection_mutex_);
      in_use = rt.connection_ && rt.connection_->account.token == token;
    }
    if (in_use || (rt.validating_ && rt.validating_->token == token)) return std::nullopt;
    const std::uint64_t generation = ++rt.signin_generation_;
    rt.validating_ = Runtime::Validation{token, generation};
    return generation;
  }

  static void end(Runtime& rt, std::uint64_t generation) {
    std::lock_guard lock(rt.signin_mutex_);
    if (rt.validating_ && rt.validating_->generation == generation) rt.validating_.reset();
  }

  // Ends every run in flight and forgets the token being checked, so the same token can sign in again.
  static void cancel_runs(Runtime& rt) {
    std::lock_guard lock(rt.signin_mutex_);
    ++rt.signin_generation_;
    rt.validating_.reset();
  }

  static void set_saved_token(Runtime& rt, std::optional<std::string> token) {
    std::lock_guard lock(rt.saved_token_mutex_);
    rt.saved_token_ = std::move(token);
  }

  // Writes the token to the credential store unless it is known to be there.
  static void save_token(Runtime& rt, const std::string& token) {
    std::lock_guard lock(rt.saved_token_mutex_);
    if (rt.saved_token_ == token) return;
    platform::CredentialStore* store = rt.services_.credentials.get();
    if (store && credential_write_token(*store, token)) rt.saved_token_ = token;
  }

  static bool saved_token_is_other(Runtime& rt, const std::string& token) {
    std::lock_guard lock(rt.saved_token_mutex_);
    return rt.saved_token_ && *rt.saved_token_ != token;
  }

  static bool connected_with_other(Runtime& rt, const std::string& token) {
    std::lock_guard lock(rt.connection_mutex_);
    return rt.connection_ && rt.connection_->account.token != token;
  }

  static void set_connection(Runtime& rt, std::optional<SignedInConnection> connection) {
    std::optional<SignedInConnection> old;
    {
      std::lock_guard lock(rt.connection_mutex_);
      old = std::move(rt.connection_);
      rt.connection_ = std::move(connection);
    }
    // `old` goes here, outside the lock: its event sender (the stream ends with the last one) and its
    // uploader, which is aborted.
    if (old && old->uploader_task.valid()) old->uploader_task.abort();
  }

  static void delete_token(Runtime& rt) {
    if (platform::CredentialStore* store = rt.services_.credentials.get()) {
      try {
        store->remove(platform::kApplicationIdentifier, platform::kSessionTokenAccount);
      } catch (const platform::CredentialError& e) {
        // A store that cannot delete cannot hand the token out either; there is nothing to retry.
        log::debug(kTarget, "keychain delete failed: {}", e.what());
      }
    }
    set_saved_token(rt, std::nullopt);
  }

  static platform::CredentialStore* credentials(Runtime& rt) { return rt.services_.credentials.get(); }
};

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

void credential_delete_token(Runtime& runtime) { SignIn::delete_token(runtime); }

void runtime_set_connection(Runtime& runtime, std::optional<SignedInConnection> connection) {
  SignIn::set_connection(runtime, std::move(connection));
}

// ---- tasks --------------------------------------------------------------------------------------------

Task<void> session_device_task(std::shared_ptr<Runtime> runtime) {
  platform::CredentialStore* store = SignIn::credentials(*runtime);
  if (!store) co_return;
  std::optional<std::string> token;
  try {
    token = credential_read_token(*store);
  } catch (const platform::CredentialError& e) {
    log::warn(kTarget, "keychain read failed: {}", e.what());
    co_return;
  }
  if (!token || token->empty()) co_return;
  SignIn::set_saved_token(*runtime, *token);
  auto run = runtime_sign_in(runtime, std::move(*token), std::nullopt);
  co_await std::move(run);
}

Task<void> runtime_sign_in(std::shared_ptr<Runtime> runtime, std::string token, std::optional<std::string> device_id) {
  Runtime& rt = *runtime;
  Store& store = rt.store();

  if (device_id && !device_id->empty()) {
    std::optional<std::string> stored = store_get_kv(store, kDeviceIdKey);
    if (!stored || *stored != *device_id) {
      try {
        store_put_kv(store, kDeviceIdKey, *device_id);
      } catch (const std::exception& e) {
        // The check goes on with the device id stored before, if any.
        log::warn(kTarget, "storing the device id failed: {}", e.what());
      }
    }
  }

  const std::optional<std::uint64_t> begun = SignIn::begin(rt, token);
  if (!begun) co_return;
  const std::uint64_t generation = *begun;
  struct EndRun {
    Runtime& rt;
    std::uint64_t generation;
    ~EndRun() { SignIn::end(rt, generation); }
  } end_run{rt, generation};

  for (;;) {
    ApiClient account = api_client_new(rt.endpoints(), token, store_get_kv(store, kDeviceIdKey).value_or(""),
                                       rt.version(), rt.services().blocking_pool);
    const bool current = SignIn::if_current(
        rt, generation, [&] { rt.update_status([](RuntimeStatus& s) { s.auth.status = auth_status::kValidating; }); });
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
      SignIn::if_current(rt, generation, [&] {
        SignIn::save_token(rt, token);
        SignIn::set_connection(rt, start_connection(rt, account, *user));
        rt.update_status([&](RuntimeStatus& s) {
          s.auth.status = auth_status::kSignedIn;
          s.auth.user = std::move(*user);
          s.error.reset();
        });
      });
      co_return;
    }

    if (refused) {
      log::warn(kTarget, "sign-in token refused (401) by {}/api/v1/auth/session", rt.endpoints().auth_url);
      SignIn::if_current(rt, generation, [&] {
        // A refused hand-over must not cost the user an earlier token that was accepted: its stored
        // copy and its connection stay.
        if (!SignIn::saved_token_is_other(rt, token)) SignIn::delete_token(rt);
        if (SignIn::connected_with_other(rt, token)) {
          rt.update_status([](RuntimeStatus& s) { s.auth.status = auth_status::kSignedIn; });
        } else {
          SignIn::set_connection(rt, std::nullopt);
          rt.update_status([](RuntimeStatus& s) {
            s.auth.status = auth_status::kSignedOut;
            s.auth.user.reset();
          });
        }
      });
      co_return;
    }

    log::warn(kTarget, "token validation failed: {}", failure);
    const bool waiting = SignIn::if_current(
        rt, generation, [&] { rt.update_status([](RuntimeStatus& s) { s.auth.status = auth_status::kOffline; }); });
    if (!waiting) co_return;

    co_await rt.clock().async_sleep_for(kSignInRetry);

    bool again = false;
    SignIn::if_current(rt, generation, [&] { again = rt.status().auth.status == auth_status::kOffline; });
    if (!again) co_return;
  }
}

Task<void> runtime_sign_out(std::shared_ptr<Runtime> runtime) {
  Runtime& rt = *runtime;
  if (rt.recording_held()) {
    rt.set_error(std::string(kSignOutWhileRecording));
    co_return;
  }
  SignIn::cancel_runs(rt);
  if (std::optional<ApiClient> account = rt.account_context()) {
    try {
      auto request = api_logout(std::move(*account));
      co_await std::move(request);
    } catch (const std::exception&) {
      if (is_abort(std::current_exception())) throw;
      // The backend session may outlive this one; signing out here must not depend on reaching it.
    }
  }
  SignIn::delete_token(rt);
  SignIn::set_connection(rt, std::nullopt);
  rt.update_status([](RuntimeStatus& s) {
    s.auth.status = auth_status::kSignedOut;
    s.auth.user.reset();
  });
}

// ---- commands -----------------------------------------------------------------------------------------

RuntimeReply sign_in_command(const Runtime& runtime,
                             const std::function<std::optional<std::string>()>& register_schemes,
                             const std::function<std::optional<std::string>(const std::string&)>& open_url) {
  if (std::optional<std::string> error = register_schemes()) {
    log::warn("vory_desktop_lib", "deep link register before sign-in: {}", *error);
  }
  if (std::optional<std::string> error = open_url(runtime.endpoints().web_url + std::string(kSignInPath))) {
    return RuntimeReply{std::nullopt, std::move(*error)};
  }
  return RuntimeReply{nlohmann::ordered_json(nullptr), {}};
}

Task<RuntimeReply> sign_out_command(std::shared_ptr<Runtime> runtime) {
  auto run = runtime_sign_out(std::move(runtime));
  co_await std::move(run);
  co_return RuntimeReply{nlohmann::ordered_json(nullptr), {}};
}

}  // namespace vory::core
