// The card refresh's own work with 50 cards and 50 calendar events: the visible card, the upcoming
// meetings and the stored card state; and one detection match over 40 windows.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "meetings/calendar.h"
#include "meetings/cards.h"
#include "meetings/detect.h"

namespace vory::core {
namespace {

constexpr std::int64_t kNow = 1'773'050'400'000;  // 2026-03-09T10:00:00Z

std::vector<Event> events(int n) {
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) {
    Event e;
    e.id = fmt::format("event-{}", i);
    e.title = fmt::format("Meeting {}", i);
    e.start = fmt::format("2026-03-09T{:02}:{:02}:00Z", 10 + i / 60, i % 60);
    e.end = fmt::format("2026-03-09T{:02}:{:02}:00Z", 11 + i / 60, i % 60);
    e.conference_url = fmt::format("https://zoom.us/j/{}", 1000 + i);
    out.push_back(std::move(e));
  }
  return out;
}

void BM_CardRefresh50(benchmark::State& state) {
  CardBlock block;
  block.state.installed_ms = 1;
  for (int i = 0; i < 50; ++i) {
    Card c;
    c.id = fmt::format("nudge::{}", i);
    c.kind = i % 3 == 0 ? CardKind::meeting : CardKind::nudge;
    c.tier = "nudge:doc";
    c.title = "A card";
    cards_insert_dedup(block.cards, block.state, c, static_cast<std::uint64_t>(kNow) + i);
    block.state.backoff[c.id] = {1, 5};
    block.state.fired[fmt::format("event-{}::t-15", i)] = static_cast<std::uint64_t>(kNow);
  }
  const std::vector<Event> list = events(50);
  for (auto _ : state) {
    std::optional<Card> visible = cards_pick_visible(block.cards, block.state, false, kNow);
    std::string stored = card_state_json(block.state);
    std::vector<UpcomingEvent> upcoming = cards_upcoming(list, kNow);
    benchmark::DoNotOptimize(visible);
    benchmark::DoNotOptimize(stored);
    benchmark::DoNotOptimize(upcoming);
  }
}
BENCHMARK(BM_CardRefresh50);

void BM_CalendarPass50(benchmark::State& state) {
  const std::vector<Event> list = events(50);
  for (auto _ : state) {
    std::vector<Card> cards;
    CardState st;
    calendar_card_pass(cards, st, std::nullopt, list, kNow);
    benchmark::DoNotOptimize(cards);
  }
}
BENCHMARK(BM_CalendarPass50);

void BM_MatchFortyWindows(benchmark::State& state) {
  std::vector<WindowEntry> windows;
  for (int i = 0; i < 39; ++i) windows.push_back({"code", fmt::format("file{}.cpp - editor", i), 10});
  windows.push_back({"Zoom.exe", "Zoom Meeting", 11});
  DetectedMeeting hit;
  hit.app = "Zoom";
  hit.sources = {"audio"};
  const std::vector<Event> list = events(50);
  for (auto _ : state) {
    auto d = match_detected_meeting(hit, windows, list, kNow, std::string("Ana"), std::string("ana@example.com"));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_MatchFortyWindows);

}  // namespace
}  // namespace vory::core
