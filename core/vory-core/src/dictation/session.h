#pragma once
// One finished utterance turned into text in the user's application: the speech gate, the transcript
// from the route that heard it, the finishing rules and polish, the insertion (through the program's own
// front end when one of its windows is in front, else by paste), the records and the outcome in the
// dictation status. One task per utterance; several may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/cleanup.h"
#include "dictation/controller.h"
#include "settings/prefs.h"
#include "vory/base/runtime.h"

namespace vory::core {

inline constexpr std::chrono::milliseconds kPolishDeadline{800};
inline constexpr std::chrono::milliseconds kOwnWindowWait{600};
inline constexpr std::size_t kPolishMinWords = 15;
inline constexpr std::size_t kLastTextChars = 140;

Task<void> dictation_session_run(DictationCapture capture, std::shared_ptr<DictationController> controller);

// Back to idle or off (unless a newer dictation listens), then the outcome, text and route.
void dictation_finish_status(DictationController& controller, std::string_view outcome, std::optional<std::string> text,
                             std::optional<std::string> route);

// The polished text when every condition holds and the backend answers within 800 ms; else the input.
// The preferences are taken by value: the task may start after the caller's copy is gone.
Task<std::string> dictation_polish(DictationController& controller, std::string cleaned, bool cleanup, Prefs prefs);

// The first `n` characters.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace vory::core
