#pragma once
// Cards: what the nudge engine remembers across runs (the card state, stored under kv `cards`), and the
// runtime's part that holds it while the program runs.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store.h"

namespace vory::core {

struct CardState {
  std::uint64_t installed_ms = 0;
  std::uint64_t last_promo_ms = 0;
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> backoff;
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> nudge_ignores;
  std::map<std::string, std::uint64_t> fired;
  bool operator==(const CardState&) const = default;
};
inline constexpr std::string_view kCardStateKey = "cards";

// The five fields as an object (unknown keys ignored) or as an array in order; nothing for anything else.
std::optional<CardState> card_state_parse(std::string_view text);
// The object form, which card_state_parse reads back as the same state.
std::string card_state_text(const CardState& state);
// The stored state, else the default; an installed_ms of 0 becomes now_ms.
CardState card_state_load(Store& store, std::int64_t now_ms);
// Stores the state under kCardStateKey; the store's error is thrown.
void card_state_save(Store& store, const CardState& state);

// The runtime's card part: the state of this run behind its own lock, taken for a copy or one change.
class Cards {
 public:
  explicit Cards(CardState state) : state_(std::move(state)) {}
  Cards(const Cards&) = delete;
  Cards& operator=(const Cards&) = delete;

  CardState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

 private:
  mutable std::mutex mutex_;
  CardState state_;  // guarded by mutex_
};

}  // namespace vory::core
