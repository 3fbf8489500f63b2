#include "model_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "stt_test_support.h"
#include "vory/base/clock.h"
#include "vory/base/log.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using testing::Fault;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

constexpr std::size_t kSpeechBytes = (8u << 20) + (300u << 10);  // two pieces

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : contents_{test::random_bytes(kSpeechBytes, 11), test::random_bytes(5000, 12), test::random_bytes(70000, 13),
                  test::random_bytes(130000, 14)},
        catalog_(test::catalog_for(contents_)) {
    serve_contents(contents_);
  }

  // The hub serves each catalogue file at its download address.
  void serve_contents(const std::array<std::string, kModelCount>& served) {
    served_ = served;
    server_.route("GET", "/vory-test/*", [this](const HttpRequest& r) {
      for (std::size_t i = 0; i < kModelCount; ++i) {
        const ModelEntry& e = catalog().entry(static_cast<ModelId>(i));
        if (r.path == "/" + e.repo + "/resolve/" + e.revision + "/" + e.file)
          return testing::serve_bytes(r, served_[i]);
      }
      return HttpResponse::text(404, "no such file");
    });
  }

  const ModelCatalog& catalog() const { return catalog_; }

  std::shared_ptr<EngineShared> make_shared(std::string hub = {}) { return make_shared(catalog(), std::move(hub)); }
  std::shared_ptr<EngineShared> make_shared(const ModelCatalog& models, std::string hub = {}) {
    EngineConfig config;
    config.models = ModelsFolder{dir_ / "models", models};
    config.hub_base_url = hub.empty() ? server_.base_url() : hub;
    config.clock = &clock_;
    return std::make_shared<EngineShared>(std::move(config));
  }
  // The test catalogue with one change to its entries.
  template <typename F>
  ModelCatalog catalog_with(F&& change) {
    std::array<ModelEntry, kModelCount> entries;
    for (std::size_t i = 0; i < kModelCount; ++i) entries[i] = catalog().entry(static_cast<ModelId>(i));
    change(entries);
    return ModelCatalog(entries);
  }

  // Runs one download on a thread of its own, moving the manual clock over every pause it takes.
  void run_download(const std::shared_ptr<EngineShared>& shared) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      models_download(shared);
      done = true;
    });
    while (!done) {
      if (clock_.wait_for_sleepers(1, std::chrono::milliseconds(20))) clock_.advance(kDownloadRetryPause);
    }
    t.join();
  }

  std::optional<std::string> last_error(const std::shared_ptr<EngineShared>& s) {
    std::lock_guard lock(s->status_mutex);
    return s->status.last_error;
  }

  std::vector<std::string> ranges_of(ModelId id) {
    const ModelEntry& e = catalog().entry(id);
    std::vector<std::string> out;
    for (const HttpRequest& r : server_.requests()) {
      if (r.path.ends_with("/" + e.file)) out.push_back(r.header("Range").value_or("none"));
    }
    return out;
  }

  testing::TempDir dir_;
  std::array<std::string, kModelCount> contents_;
  ModelCatalog catalog_;
  std::array<std::string, kModelCount> served_;
  HttpServer server_;
  ManualClock clock_;
};

TEST_F(DownloadTest, FetchesTheMissingModelsInRangedPiecesAndInstallsThem) {
  auto shared = make_shared();
  run_download(shared);

  EXPECT_EQ(last_error(shared), std::nullopt);
  const ModelsFolder& folder = shared->config.models;
  for (ModelId id : {ModelId::SileroVad, ModelId::LangId, ModelId::ParakeetUnifiedEn}) {
    SCOPED_TRACE(model_id_name(id));
    EXPECT_TRUE(models_check_receipt(folder, id));
    EXPECT_FALSE(fs::exists(folder.partial_path(id)));
  }
  EXPECT_FALSE(fs::exists(folder.model_path(ModelId::ParakeetTdtV3)));  // not the chosen model
  EXPECT_EQ(ranges_of(ModelId::SileroVad), std::vector<std::string>{"bytes=0-69999"});
  EXPECT_EQ(ranges_of(ModelId::ParakeetUnifiedEn),
            (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-" + std::to_string(kSpeechBytes - 1)}));
  for (const HttpRequest& r : server_.requests()) EXPECT_EQ(r.header("User-Agent"), "vory-desktop/5.0.0-dev");

  std::lock_guard lock(shared->status_mutex);
  EXPECT_EQ(shared->status.download_model, kNoModel);
  EXPECT_EQ(shared->status.download_done_bytes, 70000u + 130000u + kSpeechBytes);
  EXPECT_EQ(shared->status.download_total_bytes, 70000u + 130000u + kSpeechBytes);
}

TEST_F(DownloadTest, VerifiedModelsSendNoRequest) {
  auto shared = make_shared();
  run_download(shared);
  server_.clear_requests();
  run_download(shared);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(last_error(shared), std::nullopt);
}

TEST_F(DownloadTest, InstalledFileWithoutReceiptIsVerifiedNotFetched) {
  auto shared = make_shared();
  const ModelsFolder& folder = shared->config.models;
  fs::create_directories(folder.dir);
  for (ModelId id : {ModelId::SileroVad, ModelId::LangId, ModelId::ParakeetUnifiedEn}) {
    write_file(folder.model_path(id), contents_[model_index(id)]);
  }
  run_download(shared);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(models_check_receipt(folder, ModelId::ParakeetUnifiedEn));
}

TEST_F(DownloadTest, InvalidInstalledFileIsReplaced) {
  auto shared = make_shared();
  const ModelsFolder& folder = shared->config.models;
  fs::create_directories(folder.dir);
  write_file(folder.model_path(ModelId::SileroVad), std::string(70000, 'x'));
  log::LogCapture logs;
  run_download(shared);
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::models", "vad.gguf on disk is invalid (checksum mismatch"));
  EXPECT_TRUE(models_check_receipt(folder, ModelId::SileroVad));
  EXPECT_EQ(read_file(folder.model_path(ModelId::SileroVad)), contents_[2]);
}

TEST_F(DownloadTest, ResumesFromThePartialFile) {
  auto shared = make_shared();
  const ModelsFolder& folder = shared->config.models;
  fs::create_directories(folder.dir);
  write_file(folder.partial_path(ModelId::LangId), contents_[3].substr(0, 50000));
  run_download(shared);
  EXPECT_EQ(ranges_of(ModelId::LangId), std::vector<std::string>{"bytes=50000-129999"});
  EXPECT_TRUE(models_check_receipt(folder, ModelId::LangId));
}

TEST_F(DownloadTest, ServerIgnoringRangeGetsTheWholeFileWritten) {
  server_.route("GET", "/vory-test/model-3/*", [this](const HttpRequest&) {
    return HttpResponse::text(200, contents_[3], "application/octet-stream");
  });
  auto shared = make_shared();
  const ModelsFolder& folder = shared->config.models;
  fs::create_directories(folder.dir);
  write_file(folder.partial_path(ModelId::LangId), std::string(40000, 'z'));  // not even the right bytes
  run_download(shared);
  EXPECT_EQ(last_error(shared), std::nullopt);
  EXPECT_EQ(read_file(folder.model_path(ModelId::LangId)), contents_[3]);
}

TEST_F(DownloadTest, CompletePartialIsInstalledWithoutARequestOrRefetchedWhenWrong) {
  auto shared = make_shared();
  const ModelsFolder& folder = shared->config.models;
  fs::create_directories(folder.dir);
  write_file(folder.partial_path(ModelId::SileroVad), contents_[2]);
  std::string wrong = contents_[3];
  wrong[5] ^= 1;
  write_file(folder.partial_path(ModelId::LangId), wrong);

  log::LogCapture logs;
  run_download(shared);
  EXPECT_TRUE(ranges_of(ModelId::SileroVad).empty());
  EXPECT_EQ(ranges_of(ModelId::LangId), std::vector<std::string>{"bytes=0-129999"});
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::models", "complete partial of langid.gguf is invalid"));
  EXPECT_TRUE(models_check_receipt(folder, ModelId::SileroVad));
  EXPECT_TRUE(models_check_receipt(folder, ModelId::LangId));
}

TEST_F(DownloadTest, PieceFailuresAreRetriedThreeTimesThenRecorded) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string detail;
    std::size_t requests;  // to the voice-activity file
  };
  const std::string wrong_range = "the server sent a different part of the file than asked for";
  const Case cases[] = {
      {"status_503", [&] { server_.inject("GET", "/vory-test/model-2/*", Fault::respond(503)); },
       "the server answered HTTP 503", 3},
      {"status_407", [&] { server_.inject("GET", "/vory-test/model-2/*", Fault::respond(407)); },
       "the proxy needs a sign-in Vory can't give", 3},
      {"wrong_content_range",
       [&] {
         server_.route("GET", "/vory-test/model-2/*", [](const HttpRequest&) {
           return HttpResponse::text(206, "abc", "application/octet-stream")
               .with_header("Content-Range", "bytes 5-7/70000");
         });
       },
       wrong_range, 3},
      {"empty_206",
       [&] {
         server_.route("GET", "/vory-test/model-2/*", [](const HttpRequest&) {
           return HttpResponse::text(206, "", "application/octet-stream")
               .with_header("Content-Range", "bytes 0-69999/70000");
         });
       },
       "the server sent an empty answer", 3},
      {"empty_200",
       [&] {
         server_.route("GET", "/vory-test/model-2/*",
                       [](const HttpRequest&) { return HttpResponse::text(200, "", "application/octet-stream"); });
       },
       "the server sent an empty answer", 3},
      {"too_long",
       [&] {
         server_.route("GET", "/vory-test/model-2/*", [this](const HttpRequest&) {
           return HttpResponse::text(200, contents_[2] + "more", "application/octet-stream");
         });
       },
       "the server sent more than the file's size", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    server_.clear_faults();
    serve_contents(contents_);
    server_.clear_requests();
    c.arrange();
    EngineConfig config;
    config.models = ModelsFolder{dir.path(), catalog()};
    config.hub_base_url = server_.base_url();
    config.clock = &clock_;
    auto shared = std::make_shared<EngineShared>(std::move(config));
    fs::create_directories(dir.path());
    write_file(shared->config.models.partial_path(ModelId::SileroVad), "");

    log::LogCapture logs;
    run_download(shared);
    EXPECT_EQ(last_error(shared), "couldn't reach 127.0.0.1:" + std::to_string(server_.port()) + ": " + c.detail);
    EXPECT_EQ(ranges_of(ModelId::SileroVad).size(), c.requests);
    EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::models", "download piece of vad.gguf failed (3/3)"));
    EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::engine", "vory-stt: model download failed: couldn't reach"));
    EXPECT_FALSE(models_check_receipt(shared->config.models, ModelId::SileroVad));
    // What was fetched is kept for the next run; nothing longer than the file is ever kept.
    EXPECT_TRUE(fs::exists(shared->config.models.partial_path(ModelId::SileroVad)));
    EXPECT_LE(fs::file_size(shared->config.models.partial_path(ModelId::SileroVad)), 70000u);
    std::lock_guard lock(shared->status_mutex);
    EXPECT_FALSE(shared->status.download_running);
    EXPECT_EQ(shared->status.download_model, kNoModel);
  }
}

TEST_F(DownloadTest, BrokenConnectionIsResumedAfterThePause) {
  server_.inject("GET", "/vory-test/model-3/*", Fault::close_after(40000).times(1));
  auto shared = make_shared();
  run_download(shared);
  EXPECT_EQ(last_error(shared), std::nullopt);
  auto ranges = ranges_of(ModelId::LangId);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes=0-129999");
  EXPECT_NE(ranges[1], "bytes=0-129999");  // the second starts where the first broke off
  EXPECT_TRUE(models_check_receipt(shared->config.models, ModelId::LangId));
}

TEST_F(DownloadTest, WrongDigestAfterDownloadLeavesNoPartialAndNoModel) {
  auto corrupt = contents_;
  corrupt[2][12345] ^= 0x40;
  serve_contents(corrupt);
  auto shared = make_shared();
  run_download(shared);
  auto error = last_error(shared);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("checksum mismatch for SileroVad: SHA-256 ")) << *error;
  EXPECT_FALSE(fs::exists(shared->config.models.partial_path(ModelId::SileroVad)));
  EXPECT_FALSE(fs::exists(shared->config.models.model_path(ModelId::SileroVad)));
  // The run ended there: nothing after the voice-activity model was asked for.
  EXPECT_TRUE(ranges_of(ModelId::LangId).empty());
}

TEST_F(DownloadTest, UnpinnedEntryFailsBeforeAnyRequest) {
  auto shared = make_shared(catalog_with([](auto& entries) { entries[2].sha256.clear(); }));
  run_download(shared);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(last_error(shared), "file error: this build has no pinned revision and digest for vad.gguf");
}

TEST_F(DownloadTest, AStartThatCouldOnlyFailSaysWhyAndStartsNothing) {
  auto shared = make_shared(catalog_with([](auto& entries) { entries[3].revision.clear(); }));
  const std::string sentence = "file error: this build has no pinned revision and digest for langid.gguf";
  EXPECT_EQ(engine_download_start(shared), sentence);
  EXPECT_EQ(last_error(shared), sentence);
  {
    std::lock_guard lock(shared->status_mutex);
    EXPECT_FALSE(shared->status.download_running);
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // A model this run does not need (the other speech model) may lack its pins: the run starts.
  server_.inject("GET", "/vory-test/model-2/*", Fault::hold());
  auto pinned = make_shared(catalog_with([](auto& entries) { entries[1].revision.clear(); }));
  EXPECT_EQ(engine_download_start(pinned), std::nullopt);
  ASSERT_TRUE(server_.wait_for_requests(1));
  pinned->stopping.request_stop();
  server_.release_stalled();
  for (;;) {
    {
      std::lock_guard lock(pinned->status_mutex);
      if (!pinned->status.download_running) break;
    }
    std::this_thread::yield();
  }
}

TEST_F(DownloadTest, ShutdownEndsTheRunWithoutAnErrorAndKeepsThePartial) {
  server_.inject("GET", "/vory-test/model-2/*", Fault::hold());
  auto shared = make_shared();
  std::thread t([&] { models_download(shared); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  shared->stopping.request_stop();
  t.join();
  server_.release_stalled();
  EXPECT_EQ(last_error(shared), std::nullopt);
  std::lock_guard lock(shared->status_mutex);
  EXPECT_FALSE(shared->status.download_running);
}

TEST_F(DownloadTest, UnreachableHubIsANetworkError) {
  // A port that nobody listens on: the connection is refused at once.
  std::string hub;
  {
    HttpServer gone;
    hub = gone.base_url();
  }
  auto shared = make_shared(hub);
  run_download(shared);
  auto error = last_error(shared);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("couldn't reach 127.0.0.1:")) << *error;
  EXPECT_NE(error->find("the connection failed ("), std::string::npos) << *error;
}

// The hub drops the connection at random points, twenty times in all (three in a row end a run, and
// the program starts another): the file still completes and verifies, what is on disk is always a
// prefix of the real file, and no unverified model is ever installed.
TEST_F(DownloadTest, TwentyRandomDropsStillGiveAVerifiedModel) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> cut(0, 400u << 10);  // bytes of the answer, head included
  for (int i = 0; i < 20; ++i) {
    server_.inject("GET", "/vory-test/model-0/*", Fault::close_after(cut(rng)).times(1));
  }
  auto shared = make_shared();
  const ModelsFolder& folder = shared->config.models;
  const std::string& real = contents_[0];
  int runs = 0;
  while (!models_check_receipt(folder, ModelId::ParakeetUnifiedEn)) {
    ASSERT_LT(++runs, 30) << "the download never completed";
    {
      std::lock_guard lock(shared->status_mutex);
      shared->status.last_error.reset();
    }
    run_download(shared);
    EXPECT_FALSE(fs::exists(folder.model_path(ModelId::ParakeetUnifiedEn)) &&
                 !models_check_receipt(folder, ModelId::ParakeetUnifiedEn));
    const fs::path partial = folder.partial_path(ModelId::ParakeetUnifiedEn);
    if (fs::exists(partial)) {
      const std::string have = read_file(partial);
      ASSERT_LE(have.size(), real.size());
      ASSERT_EQ(have, real.substr(0, have.size())) << "the partial file holds bytes that are not the model's";
    }
  }
  // Every fault was used: twenty cut answers (three in a row end a run), then the rest of the file.
  EXPECT_GE(ranges_of(ModelId::ParakeetUnifiedEn).size(), 21u);
  EXPECT_GE(runs, 2);
  EXPECT_EQ(read_file(folder.model_path(ModelId::ParakeetUnifiedEn)), real);
  EXPECT_EQ(last_error(shared), std::nullopt);
}

TEST(DownloadAddress, UrlAndHost) {
  ModelEntry e{"vad.gguf", "org/repo", std::string(40, 'c'), std::string(64, 'd'), 1, ModelId::SileroVad};
  EXPECT_EQ(models_download_url("https://hub.example", e),
            "https://hub.example/org/repo/resolve/" + std::string(40, 'c') + "/vad.gguf");
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"https://hub.example/org/repo", "hub.example"},
      {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
      {"https://hub.example", "hub.example"},
      {"https://a.example://b/c", "a.example"},
      {"hub.example/org", "the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(models_error_host(c.address), c.host);
  }
}

TEST(DownloadErrors, DescribedByKind) {
  struct Case {
    const char* name;
    HttpClientError error;
    const char* detail;
  };
  const Case cases[] = {
      {"timeout",
       {{"Timeout was reached", "Connection timed out after 15001 milliseconds"}, true},
       "the connection timed out"},
      {"certificate",
       {{"SSL peer certificate or SSH remote key was not OK", "tls handshake failed", "unable to get local issuer"},
        false},
       "the certificate isn't trusted or the secure connection failed (unable to get local issuer)"},
      {"dns",
       {{"Couldn't resolve host name", "dns lookup failed", "Could not resolve host: hub.example"}, false},
       "the name couldn't be looked up (DNS)"},
      {"proxy",
       {{"Couldn't resolve proxy name", "Could not resolve proxy: p.example"}, false},
       "the proxy refused (Could not resolve proxy: p.example)"},
      {"other",
       {{"Couldn't connect to server", "Failed to connect to hub.example port 443"}, false},
       "the connection failed (Failed to connect to hub.example port 443)"},
      {"single",
       {{"Server returned nothing (no headers, no data)"}, false},
       "the connection failed (Server returned nothing (no headers, no data))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SttError e = models_describe_error("https://hub.example/org/file", c.error);
    EXPECT_EQ(e.kind(), SttError::Kind::Network);
    EXPECT_EQ(e.message(), std::string("couldn't reach hub.example: ") + c.detail);
  }
  EXPECT_EQ(models_describe_error("hub.example/org", {{"x"}, true}).message(),
            "couldn't reach the server: the connection timed out");
}

TEST(HubAddress, SettingReplacesTheBuiltInAddress) {
  testing::ScopedEnv env;
  env.unset(std::string(kHubUrlEnv));
  EXPECT_EQ(model_hub_base_url(), "https://huggingface.co");
  env.set(std::string(kHubUrlEnv), " http://127.0.0.1:9/hub/ ");
  EXPECT_EQ(model_hub_base_url(), "http://127.0.0.1:9/hub");
  env.set(std::string(kHubUrlEnv), "  ");
  EXPECT_EQ(model_hub_base_url(), "https://huggingface.co");
}

TEST_F(DownloadTest, StartingTwiceRunsOneDownload) {
  server_.inject("GET", "/vory-test/model-2/*", Fault::hold());
  auto shared = make_shared();
  {
    std::lock_guard lock(shared->status_mutex);
    shared->status.last_error = "old failure";
  }
  engine_download_start(shared);
  engine_download_start(shared);
  ASSERT_TRUE(server_.wait_for_requests(1));
  {
    std::lock_guard lock(shared->status_mutex);
    EXPECT_TRUE(shared->status.download_running);
    EXPECT_EQ(shared->status.last_error, std::nullopt);
  }
  shared->stopping.request_stop();
  server_.release_stalled();
  // The thread ends on its own; wait for its flag instead of guessing a time.
  for (;;) {
    {
      std::lock_guard lock(shared->status_mutex);
      if (!shared->status.download_running) break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace vory::stt
