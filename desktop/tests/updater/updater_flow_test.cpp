// Checks, downloads, verification with two keys, staging, installation and the commands, against the
// stand-in feed over TLS on 127.0.0.1 with packages signed by the minisign program.

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "updater/updater.h"
#include "updater_support.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"
#include "vory/platform/fake_signer_query.h"
#include "vory/testing/http_server.h"

namespace vory::desktop::updater {
namespace {

namespace fs = std::filesystem;
using test::MinisignKeys;
using vory::testing::HttpRequest;
using vory::testing::HttpResponse;
using vory::testing::HttpServer;

class UpdaterFlow : public ::testing::Test {
 protected:
  UpdaterFlow() {
    settings.feed_base = server.base_url() + "/desktop";
    settings.production_folder = "vory";
    settings.key_a = key_a.public_key();
    settings.key_b = key_b.public_key();
    settings.ca_file = server.ca_file().string();
    settings.running_version = "5.3.2";
    settings.staff_domain = "vory.test";
  }

  // Serves `manifest` on the channel's feed and the package at /pkg.
  void serve(ReleaseChannel channel, const std::string& version, const std::string& signature) {
    const std::string folder = channel == ReleaseChannel::production ? "vory" : "vory-staging";
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "n"},
        {"platforms", {{"linux-x86_64-tar", {{"url", server.base_url() + "/pkg"}, {"signature", signature}}}}}};
    server.route("GET", "/desktop/" + folder + "/latest.json",
                 [manifest](const HttpRequest&) { return HttpResponse::json(200, manifest.dump()); });
    server.route("GET", "/pkg", [this](const HttpRequest& r) { return vory::testing::serve_bytes(r, package); });
  }

  std::shared_ptr<UpdaterState> make_state() {
    UpdaterHooks hooks;
    hooks.emit = [this](const nlohmann::ordered_json& status) {
      std::lock_guard lock(m);
      events.push_back(status);
    };
    hooks.runtime_status = [this]() -> std::optional<core::RuntimeStatus> {
      core::RuntimeStatus s;
      s.recording.state = recording_state;
      return s;
    };
    hooks.install = [this](const FoundUpdate& update, const std::string& bytes) {
      if (install_failure) throw std::runtime_error(*install_failure);
      std::lock_guard lock(m);
      installed.emplace_back(update.version, bytes);
    };
    hooks.relaunch = [this] { ++relaunches; };
    hooks.signer = signer;
    hooks.executable = dir / "vory";
    hooks.temp_dir = dir.path();
    hooks.blocking = runtime.blocking_executor();
    hooks.clock = &SystemClock::instance();
    auto state = std::make_shared<UpdaterState>(policy, dir / "updater.json", settings, std::move(hooks));
    state->is_staff = [this] { return staff.load(); };
    return state;
  }

  template <class T>
  T run(Task<T> task) {
    return runtime.spawn(std::move(task)).join();
  }

  std::vector<std::string> event_states() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["state"]);
    return out;
  }
  bool staged(UpdaterState& state) {
    MutexLock lock(state.mutex);
    return state.pending.has_value();
  }
  std::size_t downloads() { return server.requests_to("/pkg").size(); }

  HttpServer server{test::tls_server()};
  MinisignKeys key_a, key_b;
  testing::TempDir dir{"vory-updater"};
  UpdaterSettings settings;
  core::ManagedPolicy policy;
  std::shared_ptr<platform::fake::FakeSignerQuery> signer =
      std::make_shared<platform::fake::FakeSignerQuery>("/nonexistent");
  std::string package = test::make_package("5.4.0");
  std::atomic<bool> staff{false};
  std::string recording_state = "idle";
  std::optional<std::string> install_failure;
  std::atomic<int> relaunches{0};
  std::mutex m;
  std::vector<nlohmann::ordered_json> events;
  std::vector<std::pair<std::string, std::string>> installed;
  AsyncRuntime runtime;
};

TEST_F(UpdaterFlow, AStatusNoWindowTookIsLoggedNotLost) {
  UpdaterHooks hooks;
  hooks.emit = [](const nlohmann::ordered_json&) { throw std::runtime_error("the window is gone"); };
  hooks.clock = &SystemClock::instance();
  UpdaterState state(policy, dir / "updater.json", settings, std::move(hooks));
  vory::log::LogCapture capture;
  set_update_status(state, UpdateStatus{});
  EXPECT_TRUE(capture.contains(vory::log::Level::warn, kTarget, "the window is gone"));
}

TEST_F(UpdaterFlow, AReleaseSignedWithKeyAIsDownloadedVerifiedAndStaged) {
  serve(ReleaseChannel::production, "5.4.0", key_a.sign(package));
  auto state = make_state();
  const UpdateStatus status = run(updater_check(state, true));
  EXPECT_EQ(update_status_json(status).dump(),
            R"({"state":"ready","version":"5.4.0","channel":"production","baked_channel":"production",)"
            R"("channel_source":"account","message":null,"deferred":false})");
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_TRUE(staged(*state));
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(server.requests_to("/desktop/vory/latest.json").at(0).header("Accept"), "application/json");
  EXPECT_EQ(server.requests_to("/pkg").at(0).header("Accept"), "application/octet-stream");
  // A staged package stops further checks: the stored status comes back, the feed is not asked.
  EXPECT_EQ(run(updater_check(state, true)).state, "ready");
  EXPECT_EQ(server.requests_to("/desktop/vory/latest.json").size(), 1u);

  // Installing takes it, verifies it again and relaunches.
  InstallOutcome outcome = updater_install_staged(*state, true);
  EXPECT_TRUE(outcome.installed);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].second, package);
  EXPECT_EQ(relaunches, 1);
  EXPECT_FALSE(staged(*state));
  EXPECT_TRUE(updater_install_staged(*state, true).installed);  // already under way
  EXPECT_EQ(installed.size(), 1u);
}

TEST_F(UpdaterFlow, KeyBIsTriedOnlyWhenKeyARejectsTheSignature) {
  // Signed with key B (both forms): downloaded twice, staged with key B's update.
  for (bool legacy : {false, true}) {
    auto fresh = make_state();
    server.clear_requests();
    serve(ReleaseChannel::production, "5.4.0", key_b.sign(package, legacy));
    EXPECT_EQ(run(updater_check(fresh, true)).state, "ready");
    EXPECT_EQ(downloads(), 2u);
    MutexLock lock(fresh->mutex);
    ASSERT_TRUE(fresh->pending);
    EXPECT_EQ(fresh->pending->update.pubkey, settings.key_b);
  }
  auto state = make_state();

  // Neither key, or one flipped byte: both keys fail, nothing staged, an earlier package kept.
  MinisignKeys third;
  serve(ReleaseChannel::production, "5.4.0", key_a.sign(package));
  ASSERT_EQ(run(updater_check(state, true)).state, "ready");
  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 0x20;
  for (const std::string& signature : {third.sign(package), key_a.sign(flipped)}) {
    server.clear_requests();
    serve(ReleaseChannel::production, "5.4.0", signature);
    FoundUpdate update{
        "5.4.0",
        "5.3.2",
        server.base_url() + "/pkg",
        signature,
        nlohmann::json{{"version", "5.4.0"}, {"url", server.base_url() + "/pkg"}, {"signature", signature}},
        settings.key_a};
    const UpdateStatus status = run(updater_download_and_stage(state, update, ReleaseChannel::production));
    EXPECT_EQ(status.state, "error");
    ASSERT_TRUE(status.message);
    EXPECT_TRUE(status.message->starts_with("neither key verifies the package: ")) << *status.message;
    EXPECT_EQ(downloads(), 2u);
    MutexLock lock(state->mutex);
    ASSERT_TRUE(state->pending);
    EXPECT_EQ(*state->pending->bytes, package);
  }
}

TEST_F(UpdaterFlow, DownloadFailuresOtherThanTheSignatureEndTheAttempt) {
  serve(ReleaseChannel::production, "5.4.0", key_a.sign(package));
  auto state = make_state();
  server.inject("GET", "/pkg", vory::testing::Fault::respond(404).times(1));
  UpdateStatus status = run(updater_check(state, true));
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.message, "Download request failed with status: 404");
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_FALSE(staged(*state));

  // Above 512 MiB, announced by its length: refused before the body is kept.
  server.route("GET", "/pkg", [](const HttpRequest&) {
    HttpResponse r;
    r.headers.emplace_back("Content-Length", std::to_string((std::size_t{512} << 20) + 1));
    r.stream = [](vory::testing::BodyWriter& w) { w.write(std::string(65536, 'x')); };
    return r;
  });
  status = run(updater_check(state, true));
  EXPECT_EQ(status.message, "the package is larger than 512 MiB");
  EXPECT_FALSE(staged(*state));
}

TEST_F(UpdaterFlow, ATruncatedDownloadIsAnErrorWithoutTryingKeyB) {
  serve(ReleaseChannel::production, "5.4.0", key_a.sign(package));
  auto state = make_state();
  std::mt19937 pick(7);
  for (int run_no = 0; run_no < 20; ++run_no) {
    const bool with_length = run_no % 2 == 0;
    const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, package.size() - 1)(pick);
    server.route("GET", "/pkg", [this, cut, with_length](const HttpRequest&) {
      HttpResponse r;
      if (with_length) r.headers.emplace_back("Content-Length", std::to_string(package.size()));
      r.stream = [this, cut](vory::testing::BodyWriter& w) {
        if (cut > 0) w.write(std::string_view(package).substr(0, cut));
        w.cut();
      };
      return r;
    });
    server.clear_requests();
    const UpdateStatus status = run(updater_check(state, true));
    EXPECT_EQ(status.state, "error") << cut;
    EXPECT_EQ(downloads(), 1u) << "key B tried after a cut at " << cut;
    EXPECT_FALSE(staged(*state));
  }
}

TEST_F(UpdaterFlow, FeedAnswersAndFailures) {
  auto state = make_state();
  server.route("GET", "/desktop/vory/latest.json", [](const HttpRequest&) { return HttpResponse::text(204, ""); });
  EXPECT_EQ(run(updater_check(state, true)).state, "up_to_date");

  server.route("GET", "/desktop/vory/latest.json", [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"version":"5.3.1","url":"u","signature":"s"})");
  });
  EXPECT_EQ(run(updater_check(state, true)).state, "up_to_date");

  server.route("GET", "/desktop/vory/latest.json", [](const HttpRequest&) { return HttpResponse::text(500, "x"); });
  UpdateStatus status = run(updater_check(state, true));
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.message, "Could not fetch a valid release JSON from the remote");
  // The background loop's checks end idle, with the message.
  status = run(updater_check(state, false));
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.message, "Could not fetch a valid release JSON from the remote");

  server.route("GET", "/desktop/vory/latest.json", [](const HttpRequest&) {
    return HttpResponse::json(200, "{\"version\":\"" + std::string(50 << 20, '1') + "\"}");
  });
  status = run(updater_check(state, true));
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.message, "failed to deserialize update response: the manifest is larger than 1 MiB");
  EXPECT_EQ(server.requests_to("/pkg").size(), 0u);
}

TEST_F(UpdaterFlow, AnHttpFeedOrAnUntrustedCertificateIsRefused) {
  settings.feed_base = "http://127.0.0.1:" + std::to_string(server.port()) + "/desktop";
  auto state = make_state();
  UpdateStatus status = run(updater_check(state, true));
  EXPECT_EQ(status.message, "The configured updater endpoint must use a secure protocol like `https`.");
  settings.feed_base = server.base_url() + "/desktop";
  settings.ca_file.clear();
  serve(ReleaseChannel::production, "5.4.0", key_a.sign(package));
  status = run(updater_check(make_state(), true));
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UpdaterFlow, DisabledByPolicyNoRequestIsMade) {
  policy.disable_updates = true;
  auto state = make_state();
  EXPECT_FALSE(updater_log_start(*state));
  EXPECT_EQ(stored_status(*state).state, "disabled");
  EXPECT_EQ(run(updater_check(state, true)).state, "disabled");
  CommandAnswer answer = run(install_update(state, true));
  EXPECT_EQ(answer.status->state, "disabled");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdaterFlow, AnotherChannelWaitsForConfirmationThenInstalls) {
  policy.update_channel = "beta";
  serve(ReleaseChannel::staging, "5.3.1", key_a.sign(package));  // lower than the running version
  auto state = make_state();
  UpdateStatus status = run(updater_check(state, true));
  EXPECT_EQ(status.state, "needs_confirmation");
  EXPECT_EQ(status.version, "5.3.1");
  EXPECT_EQ(status.channel_source, "policy");
  EXPECT_EQ(downloads(), 0u);

  CommandAnswer answer = run(install_update(state, false));
  EXPECT_EQ(answer.status->state, "needs_confirmation");
  EXPECT_EQ(stored_status(*state).state, "needs_confirmation");
  EXPECT_EQ(downloads(), 0u);

  answer = run(install_update(state, true));
  ASSERT_FALSE(answer.error) << *answer.error;
  EXPECT_EQ(test::read_file(dir / "updater.json"), "{\n  \"channel\": null,\n  \"confirmed\": \"staging\"\n}");
  EXPECT_EQ(downloads(), 1u);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].first, "5.3.1");
  EXPECT_EQ(relaunches, 1);
}

TEST_F(UpdaterFlow, InstallationWaitsForTheRecordingAndReportsItsFailure) {
  serve(ReleaseChannel::production, "5.4.0", key_a.sign(package));
  auto state = make_state();
  ASSERT_EQ(run(updater_check(state, true)).state, "ready");

  recording_state = "recording";
  CommandAnswer answer = run(install_update(state, false));
  EXPECT_TRUE(answer.status->deferred);
  EXPECT_TRUE(staged(*state));
  EXPECT_TRUE(events.back()["deferred"].get<bool>());

  recording_state = "idle";
  install_failure = "disk full";
  answer = run(install_update(state, false));
  EXPECT_EQ(answer.error, "disk full");
  EXPECT_EQ(stored_status(*state).message, "install failed: disk full");
  EXPECT_FALSE(stored_status(*state).deferred);
  EXPECT_FALSE(updater_install_staged(*state, true).installed);  // the package is gone
  EXPECT_EQ(relaunches, 0);
}

TEST_F(UpdaterFlow, TwoConcurrentInstallationsInstallOnce) {
  serve(ReleaseChannel::production, "5.4.0", key_a.sign(package));
  auto state = make_state();
  ASSERT_EQ(run(updater_check(state, true)).state, "ready");
  std::vector<std::thread> threads;
  std::atomic<int> installed_true{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { installed_true += updater_install_staged(*state, false).installed ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(installed.size(), 1u);
}

TEST_F(UpdaterFlow, SetUpdateChannelChecksTheTextAndTheAccount) {
  auto state = make_state();
  server.route("*", "/desktop/*", [](const HttpRequest&) { return HttpResponse::text(204, ""); });
  EXPECT_EQ(run(set_update_channel(state, "béta")).error, "unknown channel \"béta\"");
  EXPECT_EQ(run(set_update_channel(state, "staging")).error, "This account gets production releases only.");
  EXPECT_FALSE(fs::exists(dir / "updater.json"));

  staff = true;
  CommandAnswer answer = run(set_update_channel(state, "BETA"));
  ASSERT_FALSE(answer.error);
  EXPECT_EQ(answer.status->channel, ReleaseChannel::staging);
  EXPECT_EQ(answer.status->channel_source, "user");
  EXPECT_EQ(test::read_file(dir / "updater.json"), "{\n  \"channel\": \"staging\",\n  \"confirmed\": null\n}");
  EXPECT_EQ(server.requests_to("/desktop/vory-staging/latest.json").size(), 1u);
  // Not staff any more: production, whatever the file says.
  staff = false;
  EXPECT_EQ(effective_channel(*state).source, "account");
  EXPECT_EQ(effective_channel(*state).channel, ReleaseChannel::production);
}

}  // namespace
}  // namespace vory::desktop::updater
