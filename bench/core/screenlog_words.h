// Filler text for the screen-log benches: about `chars` characters of everyday work words, with a full
// stop now and then so that sentence rules have sentences to find.
#pragma once

#include <iterator>
#include <random>
#include <string>

inline std::string screenlog_bench_words(std::mt19937& rng, std::size_t chars) {
  static const char* kWords[] = {"the",    "invoice", "meeting", "review", "shipment", "draft",  "budget",
                                 "notes",  "project", "report",  "update", "customer", "order",  "plan",
                                 "design", "call",    "summary", "change", "release",  "status", "quarter"};
  std::string out;
  while (out.size() < chars) {
    if (!out.empty()) out += rng() % 12 == 0 ? ". " : " ";
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}
