// The meeting detection loop: every 3 seconds, while nothing records, one detection pass on the
// blocking pool; a changed answer updates the status's `detected`, the card block's detected meeting
// and the "Happening now" card.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "cards.h"
#include "runtime/runtime_status.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;

inline constexpr std::chrono::seconds kDetectionEvery{3};

// The hint of a confirmed detection: its key (app|title), title, event key, link and platform.
DetectionHint detection_hint(const DetectedMeeting& meeting, std::int64_t now_ms);
// The "Happening now" card of a hint.
Card detected_card(const DetectionHint& hint);
// The card block's side of a pass: detected cards of other meetings go, a card of the hint's meeting
// becomes its detected card, a new one goes in when allowed, and the hint is kept. Answers whether the
// list changed.
bool detection_apply(CardBlock& block, const std::optional<DetectionHint>& hint, bool new_card_allowed,
                     std::uint64_t now_ms);

// One pass (nothing while a recording runs or starts).
Task<void> detection_pass(Runtime& runtime);
// The task; never returns.
Task<void> detection_loop(std::shared_ptr<Runtime> runtime);

}  // namespace vory::core
