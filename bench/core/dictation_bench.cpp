// Target: dictation_rule_cleanup with 500 dictionary entries over a 2,000-word dictation below 2 ms (the
// dictionary is compiled inside, as each dictation does). Also the dictionary alone on a transcript line,
// and the cloud route's share of key-up to text: from the key going up (audio sent, "stop" asked) to the
// finished text, against a stand-in stream on 127.0.0.1 that answers at once (target for the whole of
// key-up to text: median below 60 ms; the clean-up and the paste, measured apart, come on top).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "dictation/cleanup.h"
#include "dictation/cloud_stream.h"
#include "vory/base/runtime.h"
#include "vory/testing/http_server.h"

namespace {

using namespace vory::core;

std::vector<DictionaryEntry> entries(std::size_t n) {
  std::vector<DictionaryEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({"term" + std::to_string(i) + (i % 3 == 0 ? " part" : ""), "Term" + std::to_string(i)});
  }
  return out;
}

std::string words(std::size_t n) {
  static const char* kWords[] = {"um",  "so",   "we",      "should", "ship", "the",  "term12", "part", "today,", "uh,",
                                 "and", "then", "term300", "review", "it.",  "okay", "data",   "base", "later",  "hmm"};
  std::mt19937 rng(7);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += kWords[rng() % 20];
  }
  return out;
}

void BM_RuleCleanup500Entries2000Words(benchmark::State& state) {
  const std::vector<DictionaryEntry> dict = entries(500);
  const std::string text = words(2000);
  for (auto _ : state) benchmark::DoNotOptimize(dictation_rule_cleanup(text, dict));
}
BENCHMARK(BM_RuleCleanup500Entries2000Words)->Unit(benchmark::kMicrosecond);

void BM_DictionaryOnALine(benchmark::State& state) {
  const CompiledDictionary compiled = dictionary_compile(entries(500));
  const std::string line = words(25);
  for (auto _ : state) benchmark::DoNotOptimize(dictation_clean_text(compiled, line));
}
BENCHMARK(BM_DictionaryOnALine)->Unit(benchmark::kMicrosecond);

void BM_CloudKeyUpToText(benchmark::State& state) {
  vory::testing::HttpServer server;
  server.websocket("/api/v1/chat/transcribe/stream", [](vory::testing::WsConnection& c) {
    if (!c.receive()) return;  // the start frame
    c.send_text(R"({"type":"ready"})");
    while (auto m = c.receive())
      if (!m->binary && m->data == R"({"type":"stop"})") break;
    c.send_text(R"({"type":"completed","text":"um so I think, uh, we should go","language":"en"})");
    c.send_text(R"({"type":"closed"})");
  });
  vory::AsyncRuntime rt;
  std::vector<double> ms;
  const std::vector<std::int16_t> block(2400, 100);  // 100 ms at 24 kHz
  for (auto _ : state) {
    state.PauseTiming();
    CloudDictationHandle h =
        cloud_dictation_start(rt.executor(), vory::SystemClock::instance(), server.base_url(), "token", {"en"});
    for (int i = 0; i < 20; ++i) h.audio->send(block);  // two seconds said while the key was held
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    CloudOutcome got = rt.spawn(cloud_dictation_finish(std::move(h), vory::SystemClock::instance())).join();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!std::holds_alternative<CloudResult>(got)) {
      state.SkipWithError(std::get<std::string>(got).c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
}
BENCHMARK(BM_CloudKeyUpToText)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
