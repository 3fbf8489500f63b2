#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>

#include "vory/platform/credential_store.h"
#include "vory/platform/fake_credential_store.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory/testing/temp_dir.h"

namespace vory::platform {
namespace {

struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<CredentialStore>()> make;
};

void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// Every store keeps the same promises, whatever backs it.
class CredentialStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    if (!store_) {
      GTEST_SKIP() << "no Secret Service on the session bus (org.freedesktop.secrets has no owner and is not "
                      "activatable, or there is no session bus); the memory-only store is used instead";
    }
    static std::atomic<int> counter{0};
    // A service name of its own, so a real keyring's entries are never touched.
    service_ = "vory-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  void TearDown() override {
    if (!store_) return;
    for (const char* account : {"session-token", "other"}) {
      try {
        store_->remove(service_, account);
        store_->remove(service_ + "-b", account);
      } catch (const CredentialError& e) {
        ADD_FAILURE() << "cleaning up " << service_ << ": " << e.what();
      }
    }
  }
  std::unique_ptr<CredentialStore> store_;
  std::string service_;
};

TEST_P(CredentialStoreContract, WriteReadReplaceDelete) {
  CredentialStore& s = *store_;
  EXPECT_EQ(s.read(service_, kSessionTokenAccount), std::nullopt);
  EXPECT_FALSE(s.remove(service_, kSessionTokenAccount));

  s.write(service_, kSessionTokenAccount, "tok-1");
  EXPECT_EQ(s.read(service_, kSessionTokenAccount), "tok-1");
  s.write(service_, kSessionTokenAccount, "tok-2 ✓ with spaces");
  EXPECT_EQ(s.read(service_, kSessionTokenAccount), "tok-2 ✓ with spaces");

  // Entries are told apart by both names.
  EXPECT_EQ(s.read(service_, "other"), std::nullopt);
  EXPECT_EQ(s.read(service_ + "-b", kSessionTokenAccount), std::nullopt);
  s.write(service_, "other", "x");
  EXPECT_EQ(s.read(service_, kSessionTokenAccount), "tok-2 ✓ with spaces");

  EXPECT_TRUE(s.remove(service_, kSessionTokenAccount));
  EXPECT_EQ(s.read(service_, kSessionTokenAccount), std::nullopt);
  EXPECT_EQ(s.read(service_, "other"), "x");
  EXPECT_FALSE(s.remove(service_, kSessionTokenAccount));
}

TEST_P(CredentialStoreContract, LongSecretSurvivesWhole) {
  const std::string secret(4096, 'k');
  store_->write(service_, kSessionTokenAccount, secret);
  EXPECT_EQ(store_->read(service_, kSessionTokenAccount), secret);
}

INSTANTIATE_TEST_SUITE_P(Stores, CredentialStoreContract,
                         ::testing::Values(StoreKind{"memory", [] { return make_memory_credential_store(); }},
                                           StoreKind{"fake",
                                                     [] { return std::make_unique<fake::FakeCredentialStore>(); }},
                                           StoreKind{"secret_service", [] { return make_secret_service_store(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialStoreFactory, ChoosesTheSecretServiceOnlyWhenReachable) {
  const bool reachable = make_secret_service_store() != nullptr;
  const auto store = make_credential_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->backing(), reachable ? CredentialBacking::secret_service : CredentialBacking::memory_only);
}

TEST(MemoryCredentialStore, LeavesNoFileBehind) {
  testing::TestHomes homes;
  testing::ScopedEnv env;
  env.set("TMPDIR", homes.dir().path().string());
  {
    auto store = make_memory_credential_store();
    store->write(kApplicationIdentifier, kSessionTokenAccount, "secret-token");
    EXPECT_EQ(store->read(kApplicationIdentifier, kSessionTokenAccount), "secret-token");
  }
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(homes.dir().path())) {
    if (!e.is_directory()) ++files;
  }
  EXPECT_EQ(files, 0u);
  // And a fresh store (a restart) knows nothing of it.
  EXPECT_EQ(make_memory_credential_store()->read(kApplicationIdentifier, kSessionTokenAccount), std::nullopt);
}

TEST(FakeCredentialStore, ScriptedEntriesAndFailures) {
  fake::FakeCredentialStore store;
  fake::CredentialStoreScript& script = store;
  CredentialStore& production = store;
  script.set_entry("svc", "session-token", "seeded");
  EXPECT_EQ(production.read("svc", "session-token"), "seeded");

  script.fail(fake::CredentialOp::read, CredentialError(CredentialError::Kind::unavailable, "keyring locked"));
  try {
    production.read("svc", "session-token");
    ADD_FAILURE() << "the scripted failure did not come";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.kind(), CredentialError::Kind::unavailable);
    EXPECT_STREQ(e.what(), "keyring locked");
  }
  EXPECT_EQ(production.read("svc", "session-token"), "seeded");  // only the next call failed

  script.fail(fake::CredentialOp::write, CredentialError(CredentialError::Kind::failed, "disk full"), -1);
  EXPECT_THROW(production.write("svc", "session-token", "new"), CredentialError);
  EXPECT_THROW(production.write("svc", "session-token", "new"), CredentialError);
  EXPECT_EQ(script.entry("svc", "session-token"), "seeded");  // a failed write changes nothing
  script.clear_failures();
  production.write("svc", "session-token", "new");
  EXPECT_EQ(script.entry("svc", "session-token"), "new");

  EXPECT_EQ(script.calls(fake::CredentialOp::read), 3u);
  EXPECT_EQ(script.calls(fake::CredentialOp::write), 3u);
  EXPECT_EQ(script.calls(fake::CredentialOp::remove), 0u);
  EXPECT_EQ(production.backing(), CredentialBacking::fake);
}

// A store layer that does not answer until the test lets it: a keyring whose unlock prompt nobody sees.
class UnansweringStore final : public CredentialStore {
 public:
  explicit UnansweringStore(std::shared_future<void> answer) : answer_(std::move(answer)) {}
  std::optional<std::string> read(std::string_view, std::string_view) override {
    answer_.wait();
    return "tok";
  }
  void write(std::string_view, std::string_view, std::string_view) override { answer_.wait(); }
  bool remove(std::string_view, std::string_view) override {
    answer_.wait();
    return true;
  }
  CredentialBacking backing() const override { return CredentialBacking::secret_service; }

 private:
  std::shared_future<void> answer_;
};

std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "answered";
  } catch (const CredentialError& e) {
    return e.kind() == CredentialError::Kind::unavailable ? "unavailable" : "other error";
  }
}

TEST(BoundedCredentialStore, AStoreThatNeverAnswersIsUnavailableAfterTheLimitAndHoldsUpNoLaterCall) {
  ManualClock clock;
  std::promise<void> answer;
  auto store = make_bounded_credential_store(std::make_unique<UnansweringStore>(answer.get_future().share()), clock,
                                             std::chrono::seconds(5));
  EXPECT_EQ(store->backing(), CredentialBacking::secret_service);

  auto first = std::async(std::launch::async,
                          [&] { return outcome([&] { store->read(kApplicationIdentifier, kSessionTokenAccount); }); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(first.get(), "unavailable");

  // The first call is still stuck: the next one fails at once rather than queueing behind it.
  EXPECT_EQ(outcome([&] { store->write(kApplicationIdentifier, kSessionTokenAccount, "tok"); }), "unavailable");
  EXPECT_EQ(clock.sleeper_count(), 0u);

  // Once the store answers, calls go through again, within the limit.
  answer.set_value();
  EXPECT_TRUE(testing::eventually(
      [&] { return outcome([&] { store->remove(kApplicationIdentifier, kSessionTokenAccount); }) == "answered"; }));
}

TEST(BoundedCredentialStore, PassesAnswersAndErrorsThrough) {
  ManualClock clock;
  auto inner = std::make_unique<fake::FakeCredentialStore>();
  fake::FakeCredentialStore& script = *inner;
  auto store = make_bounded_credential_store(std::move(inner), clock);
  store->write("svc", kSessionTokenAccount, "tok-1");
  EXPECT_EQ(script.entry("svc", kSessionTokenAccount), "tok-1");
  EXPECT_EQ(store->read("svc", kSessionTokenAccount), "tok-1");
  EXPECT_EQ(store->read("svc", "other"), std::nullopt);
  script.fail(fake::CredentialOp::remove, CredentialError(CredentialError::Kind::invalid, "refused"));
  try {
    store->remove("svc", kSessionTokenAccount);
    ADD_FAILURE() << "the store's error was lost";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.kind(), CredentialError::Kind::invalid);
    EXPECT_STREQ(e.what(), "refused");
  }
  EXPECT_TRUE(store->remove("svc", kSessionTokenAccount));
}

}  // namespace
}  // namespace vory::platform
