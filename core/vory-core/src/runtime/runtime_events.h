#pragma once
// The front-end events of the core, carried on the runtime's broadcast channel.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace vory::core {

struct NotesReadyEvent {
  std::string session_id;
};
struct LevelEvent {
  float value = 0;  // 0..1
};
struct DictationTextEvent {
  std::string text;
};
struct RecordingFinishedEvent {
  std::string session_id;
  std::optional<std::string> title;
  std::string reason;  // "user", "silence", "server", "quit"
};
using RuntimeEvent = std::variant<NotesReadyEvent, LevelEvent, DictationTextEvent, RecordingFinishedEvent>;
inline constexpr std::size_t kRuntimeEventCapacity = 256;

}  // namespace vory::core
