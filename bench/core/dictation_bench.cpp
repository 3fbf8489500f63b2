// Target: dictation_rule_cleanup with 500 dictionary entries over a 2,000-word dictation below 2 ms (the
// dictionary is compiled inside, as each dictation does). Also the dictionary alone on a transcript line.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "dictation/cleanup.h"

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

}  // namespace
