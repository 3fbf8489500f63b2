// The updater of the built program, driven through `vory --headless` against the stand-in feed over TLS,
// with packages signed by the minisign program at test time.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "vory/testing/stand_in_backend.h"
#include "updater_support.h"
#include "vory/platform/identity.h"
#include "vory/testing/http_server.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;
using vory::desktop::updater::test::make_package;
using vory::desktop::updater::test::MinisignKeys;
using vory::desktop::updater::test::read_file;
using vory::desktop::updater::test::write_file;
using vory::testing::HttpRequest;
using vory::testing::HttpResponse;
using vory::testing::HttpServer;

class VoryUpdate : public ::testing::Test {
 protected:
  VoryUpdate() {
    char tmpl[] = "/tmp/vory-update-XXXXXX";
    home = ::mkdtemp(tmpl);
    data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  }
  ~VoryUpdate() override { fs::remove_all(home); }

  void serve(const std::string& version, const std::string& signature, const std::string& folder = "vory") {
    nlohmann::json manifest = {
        {"version", version},
        {"platforms", {{"linux-x86_64-tar", {{"url", feed.base_url() + "/pkg"}, {"signature", signature}}}}}};
    feed.route("GET", "/desktop/" + folder + "/latest.json",
               [manifest](const HttpRequest&) { return HttpResponse::json(200, manifest.dump()); });
    feed.route("GET", "/pkg", [this](const HttpRequest& r) { return vory::testing::serve_bytes(r, package); });
  }

  // The feed settings of a test run.
  EnvOverrides feed_env() {
    return {{"VORY_UPDATE_FEED_URL", feed.base_url() + "/desktop"},
            {"VORY_UPDATE_CA_FILE", feed.ca_file().string()},
            {"VORY_UPDATE_KEY_A", key_a.public_key()},
            {"VORY_UPDATE_KEY_B", key_b.public_key()}};
  }
  EnvOverrides env(const std::string& feed_base) {
    EnvOverrides e = vory::desktop::test::unsigned_headless_env(home);
    for (auto& [name, value] : feed_env()) e[name] = value;
    e["VORY_UPDATE_FEED_URL"] = feed_base;
    return e;
  }
  EnvOverrides env() { return env(feed.base_url() + "/desktop"); }

  std::string log_text() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(data / "logs"))
      if (entry.path().extension() == ".log") text += read_file(entry.path());
    return text;
  }

  fs::path home, data;
  MinisignKeys key_a, key_b;
  std::string package = make_package("5.4.0");
  // After what its routes serve, so that it stops before they are gone.
  HttpServer feed{vory::desktop::updater::test::tls_server()};
};

TEST_F(VoryUpdate, ACheckDownloadsVerifiesAndStagesWithTheLogLines) {
  serve("5.4.0", key_a.sign(package));
  Child child({VORY_EXECUTABLE, "--headless"}, env());
  Driver driver(child);
  auto answer = driver.ask("check_for_update");
  EXPECT_EQ(answer["ok"]["state"], "ready") << answer.dump() << child.err();
  EXPECT_EQ(answer["ok"]["version"], "5.4.0");
  EXPECT_EQ(driver.ask("update_status")["ok"]["state"], "ready");
  EXPECT_EQ(child.finish(), 0);
  const std::string log = log_text();
  for (const char* line :
       {"[updater] build channel Production; effective Production (from account); feed https://",
        "[updater] 5.4.0 available on Production (running 5.3.2)", "[updater] package verified with key A",
        "[updater] OS signature: running build unsigned; skipped", "[updater] staged; installs on Restart or on quit",
        "[updater] VORY_UPDATE_KEY_A in effect"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(VoryUpdate, AKeyBPackageIsDownloadedTwiceAndA404TriesNoSecondKey) {
  serve("5.4.0", key_b.sign(package));
  {
    Child child({VORY_EXECUTABLE, "--headless"}, env());
    Driver driver(child);
    EXPECT_EQ(driver.ask("check_for_update")["ok"]["state"], "ready") << child.err();
    EXPECT_EQ(child.finish(), 0);
  }
  EXPECT_EQ(feed.requests_to("/pkg").size(), 2u);
  EXPECT_NE(log_text().find("[updater] key A rejected the package ("), std::string::npos);

  feed.clear_requests();
  feed.inject("GET", "/pkg", vory::testing::Fault::respond(404));
  Child child({VORY_EXECUTABLE, "--headless"}, env());
  Driver driver(child);
  auto answer = driver.ask("check_for_update");
  EXPECT_EQ(answer["ok"]["state"], "error");
  EXPECT_EQ(answer["ok"]["message"], "Download request failed with status: 404");
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(feed.requests_to("/pkg").size(), 1u);
}

TEST_F(VoryUpdate, AnHttpFeedGetsTheHttpsText) {
  Child child({VORY_EXECUTABLE, "--headless"}, env("http://127.0.0.1:" + std::to_string(feed.port()) + "/desktop"));
  Driver driver(child);
  auto answer = driver.ask("check_for_update");
  EXPECT_EQ(answer["ok"]["state"], "error");
  EXPECT_EQ(answer["ok"]["message"], "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(driver.ask("set_update_channel", {{"channel", "béta"}})["err"], "unknown channel \"béta\"");
  EXPECT_EQ(driver.ask("set_update_channel", {{"channel", 1}})["err"].get<std::string>().find("invalid args"), 0u);
  EXPECT_EQ(child.finish(), 0);
  EXPECT_EQ(feed.request_count(), 0u);
}

// The machine policy lives at a fixed root-owned path that a test must not write. The program runs in a
// mount namespace of its own whose /etc is an overlay over the real one, so the policy written there is
// seen by that program alone and the real /etc stays untouched.
TEST_F(VoryUpdate, DisableUpdatesInTheMachinePolicyStopsEveryCheck) {
  const bool had_policy = fs::exists("/etc/vory/policy.json");
  serve("5.4.0", key_a.sign(package));
  fs::create_directories(home / "etc-upper");
  fs::create_directories(home / "etc-work");
  fs::create_directories(home / "probe-upper");
  fs::create_directories(home / "probe-work");
  // A sandbox may give a mount namespace yet refuse an overlay in it; either lack means this cannot run.
  const std::string probe =
      "unshare -m sh -c 'mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (home / "probe-upper").string() +
      ",workdir=" + (home / "probe-work").string() + " /etc' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no mount namespace with an overlay over /etc here";
  EnvOverrides e = env();
  e["VORY"] = VORY_EXECUTABLE;
  e["UPPER"] = (home / "etc-upper").string();
  e["WORK"] = (home / "etc-work").string();
  const std::string script =
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$UPPER\",workdir=\"$WORK\" /etc || exit 90\n"
      "mkdir -p /etc/vory && printf '{\"DisableUpdates\": true}' > /etc/vory/policy.json || exit 91\n"
      "exec \"$VORY\" --headless\n";
  Child child({"unshare", "-m", "sh", "-c", script}, e);
  ASSERT_TRUE(child.started());
  Driver driver(child);
  EXPECT_EQ(driver.ask("check_for_update")["ok"]["state"], "disabled") << child.err();
  EXPECT_EQ(driver.ask("update_status")["ok"]["state"], "disabled");
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_EQ(feed.request_count(), 0u);
  EXPECT_NE(log_text().find("[updater] DisableUpdates is set by policy; no update checks"), std::string::npos)
      << log_text();
  EXPECT_EQ(fs::exists("/etc/vory/policy.json"), had_policy) << "the real /etc was written";
}

// The program hard-linked (or copied) into an install tree beside the build, so that it runs from
// <root>/versions/5.3.2/bin/vory.
class VoryInstall : public VoryUpdate {
 protected:
  VoryInstall() {
    root = fs::path(VORY_TEST_SCRATCH) / ("install-tree-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "versions" / "5.3.2" / "bin");
    write_file(root / "versions" / "5.3.2" / "VERSION", "5.3.2\n");
    exe = root / "versions" / "5.3.2" / "bin" / "vory";
    std::error_code ec;
    fs::create_hard_link(VORY_EXECUTABLE, exe, ec);
    if (ec) fs::copy_file(VORY_EXECUTABLE, exe);
    fs::create_directory_symlink("versions/5.3.2", root / "current");
    marker = home / "relaunched";
    package = make_package("5.4.0", "#!/bin/sh\necho \"$@\" > \"$VORY_TEST_MARKER\"\n");
    serve("5.4.0", key_a.sign(package));
  }
  ~VoryInstall() override { fs::remove_all(root); }

  fs::path root, exe, marker;
};

TEST_F(VoryInstall, InstallUpdateSwapsCurrentAndRelaunchesTheNewVersion) {
  EnvOverrides e = env();
  e["VORY_TEST_MARKER"] = marker.string();
  Child child({exe.string(), "--headless"}, e);
  Driver driver(child);
  ASSERT_EQ(driver.ask("check_for_update")["ok"]["state"], "ready") << child.err();
  auto answer = driver.ask("install_update");
  EXPECT_EQ(answer["ok"]["state"], "ready") << answer.dump();
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/5.4.0");
  EXPECT_TRUE(fs::exists(root / "versions" / "5.3.2" / "bin" / "vory"));
  EXPECT_EQ(read_file(marker), "--headless\n");
}

// The running build carries no OS signature on Linux, so the signer comparison is skipped and the minisign
// check is all that stands between the feed and the install: a package neither key signed goes nowhere.
TEST_F(VoryInstall, APackageNeitherKeySignedIsNeitherStagedNorInstalled) {
  MinisignKeys stranger;
  serve("5.4.0", stranger.sign(package));
  EnvOverrides e = env();
  e["VORY_TEST_MARKER"] = marker.string();
  Child child({exe.string(), "--headless"}, e);
  Driver driver(child);
  auto answer = driver.ask("check_for_update");
  EXPECT_EQ(answer["ok"]["state"], "error") << answer.dump();
  EXPECT_EQ(answer["ok"]["message"].get<std::string>().rfind("neither key verifies the package: ", 0), 0u)
      << answer.dump();
  EXPECT_NE(driver.ask("install_update")["ok"]["state"], "ready");
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/5.3.2");
  EXPECT_FALSE(fs::exists(root / "versions" / "5.4.0"));
  EXPECT_FALSE(fs::exists(marker));
  const std::string log = log_text();
  for (const char* line : {"[updater] OS signature", "[updater] staged", "[updater] installing"})
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(VoryInstall, QuittingInstallsWithoutRelaunch) {
  EnvOverrides e = env();
  e["VORY_TEST_MARKER"] = marker.string();
  Child child({exe.string(), "--headless"}, e);
  Driver driver(child);
  ASSERT_EQ(driver.ask("check_for_update")["ok"]["state"], "ready") << child.err();
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/5.4.0");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(log_text().find("[updater] installing 5.4.0 (relaunch false)"), std::string::npos);
}

TEST_F(VoryInstall, AnInstallDuringARecordingIsDeferredAndQuittingInstallsIt) {
  vory::core::test::StandInBackend backend;
  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 30.0);
  EnvOverrides extra = feed_env();
  extra["VORY"] = exe.string();
  extra["VORY_AUDIO_FIXTURE"] = wav.string();
  extra["VORY_TEST_MARKER"] = marker.string();
  Child child =
      vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream", extra);
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
  ASSERT_EQ(driver.ask("check_for_update")["ok"]["state"], "ready") << child.err();
  ASSERT_EQ(driver.ask("start_recording", {{"title", "Weekly sync"}})["ok"], "s-1") << child.err();
  auto answer = driver.ask("install_update");
  EXPECT_EQ(answer["ok"]["state"], "ready") << answer.dump();
  EXPECT_EQ(answer["ok"]["deferred"], true) << answer.dump();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/5.3.2");
  EXPECT_FALSE(driver.ask("stop_recording").contains("err"));
  EXPECT_TRUE(driver.wait_event("recording:finished", 30s)) << child.err();
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/5.4.0");
  EXPECT_FALSE(fs::exists(marker)) << "quitting installs without a relaunch";
}

// A start of 5.4.0 that never finished its setup leaves the marker marked started; the next start of
// that version swaps `current` back and runs 5.3.2 in its place. A first start marks the marker, and the
// end of its setup removes it.
TEST_F(VoryInstall, AVersionThatNeverFinishedStartingIsRolledBackAtItsNextStart) {
  fs::create_directories(root / "versions" / "5.4.0" / "bin");
  write_file(root / "versions" / "5.4.0" / "VERSION", "5.4.0\n");
  std::error_code ec;
  fs::create_hard_link(VORY_EXECUTABLE, root / "versions" / "5.4.0" / "bin" / "vory", ec);
  if (ec) fs::copy_file(VORY_EXECUTABLE, root / "versions" / "5.4.0" / "bin" / "vory");
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/5.4.0", root / "current");
  const fs::path rollback = root / "versions" / ".rollback";
  const fs::path started_exe = root / "current" / "bin" / "vory";

  write_file(rollback, R"({"previous":"5.3.2","next":"5.4.0","started":false})");
  {
    Child child({started_exe.string(), "--headless"}, env());
    Driver driver(child);
    EXPECT_TRUE(driver.ask("update_status").contains("ok")) << child.err();
    EXPECT_EQ(child.finish(), 0) << child.err();
  }
  EXPECT_FALSE(fs::exists(rollback)) << "the setup of 5.4.0 ended";
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/5.4.0");

  write_file(rollback, R"({"previous":"5.3.2","next":"5.4.0","started":true})");
  Child child({started_exe.string(), "--headless"}, env());
  Driver driver(child);
  EXPECT_TRUE(driver.ask("update_status").contains("ok")) << child.err();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/5.3.2");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe"),
            fs::canonical(root / "versions" / "5.3.2" / "bin" / "vory"));
  EXPECT_FALSE(fs::exists(rollback));
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_NE(log_text().find("[updater] version 5.4.0 did not finish starting last time; rolled back to 5.3.2"),
            std::string::npos)
      << log_text();
}

TEST_F(VoryUpdate, OnlyAStaffAccountMayChooseStaging) {
  // The address the stand-in answers with, changed between the runs while its threads may still be serving.
  std::mutex email_mutex;
  std::string email = "ann@" VORY_TEST_STAFF_DOMAIN;
  HttpServer backend;
  backend.route("GET", "/api/v1/auth/session", [&](const HttpRequest&) {
    std::lock_guard lock(email_mutex);
    return HttpResponse::json(200, nlohmann::json{{"data", {{"id", 7}, {"name", "Ann"}, {"email", email}}}}.dump());
  });
  feed.route("*", "/desktop/*", [](const HttpRequest&) { return HttpResponse::text(204, ""); });
  auto signed_in = [&](Child&, Driver& driver) {
    return vory::testing::eventually([&] { return driver.ask("snapshot")["ok"]["auth"]["status"] == "signed_in"; }, 20s,
                                     100ms);
  };
  {
    Child child = vory::desktop::test::start_signed_in(home, "tok", backend.base_url(), "ws://127.0.0.1:9", feed_env());
    Driver driver(child);
    ASSERT_TRUE(signed_in(child, driver)) << child.err();
    auto answer = driver.ask("set_update_channel", {{"channel", "BETA"}});
    EXPECT_EQ(answer["ok"]["channel"], "staging") << answer.dump();
    EXPECT_EQ(answer["ok"]["channel_source"], "user");
    EXPECT_EQ(child.finish(), 0);
  }
  write_file(home / "expected.json", "{\n  \"channel\": \"staging\",\n  \"confirmed\": null\n}");
  EXPECT_EQ(vory::desktop::updater::test::run("cmp " + (home / "expected.json").string() + " " +
                                              (data / "updater.json").string()),
            0);

  {
    std::lock_guard lock(email_mutex);
    email = "bob@example.com";
  }
  Child child = vory::desktop::test::start_signed_in(home, "tok", backend.base_url(), "ws://127.0.0.1:9", feed_env());
  Driver driver(child);
  ASSERT_TRUE(signed_in(child, driver)) << child.err();
  EXPECT_EQ(driver.ask("set_update_channel", {{"channel", "staging"}})["err"],
            "This account gets production releases only.");
  // The file names staging, but this account is not staff.
  EXPECT_EQ(driver.ask("check_for_update")["ok"]["channel_source"], "account");
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
