#pragma once

// The order in which the front end shows the user's meeting folders: pinned ones first, then by
// position; folders that tie keep the backend's order.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <vector>

namespace vory::desktop {

template <class F>
concept OrderedFolder = requires(const F& f) {
  { f.pinned } -> std::convertible_to<bool>;
  { f.position } -> std::convertible_to<std::int64_t>;
};

template <OrderedFolder F>
bool meeting_folder_before(const F& a, const F& b) {
  if (a.pinned != b.pinned) return a.pinned;
  return static_cast<std::int64_t>(a.position) < static_cast<std::int64_t>(b.position);
}

template <OrderedFolder F>
void meeting_folders_order(std::vector<F>& folders) {
  std::stable_sort(folders.begin(), folders.end(), [](const F& a, const F& b) { return meeting_folder_before(a, b); });
}

}  // namespace vory::desktop
