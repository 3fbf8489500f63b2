// A time limit around a credential store whose calls can wait on another process without end: libsecret's
// sync calls block until the keyring's prompter is answered, and a sign-in or the program's exit must not
// wait on a prompt that nobody sees.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/credential_store.h"

namespace vory::platform {
namespace {

// What the caller and the call's thread share; the thread holds it, so a caller that gave up leaves
// nothing dangling.
struct Pending {
  Parker parker;
  std::optional<std::string> text;
  bool flag = false;
  std::exception_ptr error;
};

class BoundedCredentialStore final : public CredentialStore {
 public:
  BoundedCredentialStore(std::unique_ptr<CredentialStore> inner, Clock& clock, Duration limit)
      : shared_(std::make_shared<Shared>(std::shared_ptr<CredentialStore>(std::move(inner)))),
        clock_(clock),
        limit_(limit) {}

  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    auto done = run("reading the secret", [s = std::string(service), a = std::string(account)](
                                              CredentialStore& st, Pending& p) { p.text = st.read(s, a); });
    return std::move(done->text);
  }

  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    run("storing the secret", [s = std::string(service), a = std::string(account), v = std::string(secret)](
                                  CredentialStore& st, Pending&) { st.write(s, a, v); });
  }

  bool remove(std::string_view service, std::string_view account) override {
    auto done = run("deleting the secret", [s = std::string(service), a = std::string(account)](
                                               CredentialStore& st, Pending& p) { p.flag = st.remove(s, a); });
    return done->flag;
  }

  CredentialBacking backing() const override { return shared_->inner->backing(); }

 private:
  struct Shared {
    explicit Shared(std::shared_ptr<CredentialStore> s) : inner(std::move(s)) {}
    std::shared_ptr<CredentialStore> inner;
    Mutex mutex;
    bool busy VORY_GUARDED_BY(mutex) = false;
  };

  template <typename F>
  std::shared_ptr<Pending> run(const char* what, F call) {
    {
      MutexLock lock(shared_->mutex);
      if (shared_->busy) {
        throw CredentialError(CredentialError::Kind::unavailable,
                              fmt::format("{}: the credential store has not answered an earlier request", what));
      }
      shared_->busy = true;
    }
    auto pending = std::make_shared<Pending>();
    spawn_named("credentials", [shared = shared_, pending, call = std::move(call)]() mutable {
      try {
        call(*shared->inner, *pending);
      } catch (...) {
        pending->error = std::current_exception();
      }
      {
        MutexLock lock(shared->mutex);
        shared->busy = false;
      }
      pending->parker.unpark();
    }).detach();
    if (!clock_.park_until(pending->parker, clock_.mono_now() + limit_)) {
      throw CredentialError(
          CredentialError::Kind::unavailable,
          fmt::format("{}: the credential store did not answer within {} ms (a prompt may be waiting)", what,
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count()));
    }
    if (pending->error) std::rethrow_exception(pending->error);
    return pending;
  }

  std::shared_ptr<Shared> shared_;
  Clock& clock_;
  Duration limit_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_bounded_credential_store(std::unique_ptr<CredentialStore> inner, Clock& clock,
                                                               Duration limit) {
  return std::make_unique<BoundedCredentialStore>(std::move(inner), clock, limit);
}

}  // namespace vory::platform
