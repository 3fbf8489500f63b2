#pragma once
// Recognisers for the engine's tests: a speech model that answers from a script and can be held
// inside a run, and a backend that hands out such models and counts its loads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "recogniser.h"

namespace vory::stt::test {

// Shared by a test and its models: what a run answers, and a gate that holds runs.
struct RecogniserScript {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;                     // runs wait inside until released or aborted
  int running = 0;                       // runs inside run() now
  int runs = 0;                          // runs started
  int aborted_runs = 0;                  // runs that ended Canceled
  std::vector<std::size_t> run_lengths;  // sample counts, in run order
  std::vector<RunUse> run_uses;          // what each run was for, in run order
  std::function<RunTranscript(std::span<const float>)> answer = [](std::span<const float> s) {
    return RunTranscript{"  heard " + std::to_string(s.size()) + " samples \n",
                         {{" heard", 0, 200}, {" ", 200, 210}, {"samples ", 300, 700}},
                         std::nullopt};
  };

  void set_hold(bool on) {
    std::lock_guard lock(mutex);
    hold = on;
    cv.notify_all();
  }
  // Waits (bounded, real time: a safety net only) until `n` runs are inside run().
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= n; });
  }
  bool wait_aborted(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return aborted_runs >= n; });
  }
  bool wait_runs(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= n && running == 0; });
  }
};

class ScriptedModel final : public SpeechModel {
 public:
  ScriptedModel(ModelId id, std::shared_ptr<RecogniserScript> script) : id_(id), script_(std::move(script)) {}
  ModelId id() const override { return id_; }
  bool stream_capable() const override { return false; }
  void set_vocabulary(std::vector<std::string> terms, std::vector<VocabularyAlias>) override {
    terms_ = std::move(terms);
  }
  RunTranscript run(std::span<const float> samples, const AbortFlag& abort, RunUse use) override {
    std::unique_lock lock(script_->mutex);
    ++script_->runs;
    script_->run_uses.push_back(use);
    ++script_->running;
    script_->run_lengths.push_back(samples.size());
    script_->cv.notify_all();
    // The library polls its abort callback while it works; so does this model while it is held.
    while (script_->hold && !abort->load()) script_->cv.wait_for(lock, std::chrono::milliseconds(1));
    --script_->running;
    script_->cv.notify_all();
    if (abort->load()) {
      ++script_->aborted_runs;
      script_->cv.notify_all();
      throw SttError::canceled();
    }
    return script_->answer(samples);
  }
  const std::vector<std::string>& terms() const { return terms_; }

 private:
  ModelId id_;
  std::shared_ptr<RecogniserScript> script_;
  std::vector<std::string> terms_;
};

// A voice-activity model that answers the segments it is given (or fails when `fail` is set).
class CountingVad final : public VoiceActivity {
 public:
  std::vector<SpeechSegment> segments(std::span<const float> samples) override {
    ++runs;
    if (fail)
      throw SttError::native("model busy: a stream is active on this model; finish or drop it before vad run()");
    if (answer) return answer(samples);
    return {};
  }
  std::function<std::vector<SpeechSegment>(std::span<const float>)> answer;
  bool fail = false;
  int runs = 0;
};
class CountingLangId final : public LanguageId {
 public:
  void warm_up(std::span<const float> samples) override { warmup_samples = samples.size(); }
  std::optional<LanguageGuess> identify(std::span<const float> samples,
                                        const std::vector<std::string>& allowed) override {
    seen_samples = samples.size();
    seen_allowed = allowed;
    return LanguageGuess{allowed.empty() ? "en" : allowed.front(), 0.9f};
  }
  std::size_t warmup_samples = 0;
  std::size_t seen_samples = 0;
  std::vector<std::string> seen_allowed;
};

class TestBackend final : public ModelBackend {
 public:
  explicit TestBackend(std::shared_ptr<RecogniserScript> script) : script_(std::move(script)) {}

  std::unique_ptr<VoiceActivity> load_vad(const std::filesystem::path&) override {
    note("vad");
    if (fail_vad) throw SttError::native("model load failed: bad vad");
    return std::make_unique<CountingVad>();
  }
  std::unique_ptr<LanguageId> load_langid(const std::filesystem::path&, BackendRequest backend) override {
    note(backend == BackendRequest::Auto ? "langid-auto" : "langid-cpu");
    if (fail_langid_on.count(backend)) throw SttError::native("model load failed: no device");
    return std::make_unique<CountingLangId>();
  }
  std::unique_ptr<SpeechModel> load_speech(const std::filesystem::path&, ModelId id) override {
    note(std::string("speech-") + std::string(model_id_name(id)));
    if (on_speech_load) on_speech_load(id);
    if (fail_speech) throw SttError::native("backend error: out of device memory");
    return std::make_unique<ScriptedModel>(id, script_);
  }

  std::vector<std::string> loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  bool wait_loads(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return loads_.size() >= n; });
  }

  bool fail_vad = false;
  bool fail_speech = false;
  std::set<BackendRequest> fail_langid_on;
  std::function<void(ModelId)> on_speech_load;

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    loads_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::shared_ptr<RecogniserScript> script_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> loads_;
};

}  // namespace vory::stt::test
