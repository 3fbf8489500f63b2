#pragma once
// The cloud dictation stream: one WebSocket per utterance to the backend's transcription service. The
// microphone feed sends 16-bit mono audio at 24 kHz while the user speaks; the backend answers with
// completed segments; when the key goes up the session closes the audio channel and waits for the
// joined text. The task never logs: everything it has to say is in its one result.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"

namespace vory::core {

inline constexpr std::chrono::seconds kCloudConnectLimit{8};
inline constexpr std::chrono::seconds kCloudReadyLimit{8};
inline constexpr std::chrono::seconds kCloudIdleLimit{3600};
inline constexpr std::chrono::seconds kCloudFinishLimit{4};
inline constexpr std::chrono::seconds kCloudResultLimit{14};
// 15 seconds of audio at 24 kHz kept while the backend is not ready yet.
inline constexpr std::size_t kCloudEarlySamples = 360'000;
// Audio goes out in messages of at least this many samples (10 ms): the resampler hands over blocks of
// any size, down to none, and a message per block would be mostly framing.
inline constexpr std::size_t kCloudBlockSamples = 240;
// A text frame above this is a broken stream, not a transcript.
inline constexpr std::size_t kCloudFrameLimit = 1u << 20;
inline constexpr std::string_view kCloudNeedsTls = "connect: the dictation stream needs TLS";

struct CloudResult {
  std::string text;
  std::optional<std::string> language;
  bool operator==(const CloudResult&) const = default;
};
// The result, or the error text.
using CloudOutcome = std::variant<CloudResult, std::string>;

struct CloudDictationHandle {
  std::optional<Sender<std::vector<std::int16_t>>> audio;
  std::optional<OneshotReceiver<CloudOutcome>> result;
};

// "https://" → "wss://", else "http://" → "ws://" (first occurrence each), then the stream's path and the
// token encoded as a form value.
std::string cloud_stream_address(std::string_view base, std::string_view token);
// The text from the first "session=" onward replaced by "session=…".
std::string cut_session_token(std::string text);
// A plain ws:// address whose host is not a loopback address (the token would travel in the clear).
bool cloud_address_needs_tls(std::string_view address);

// Starts the stream task on `executor` and returns at once.
CloudDictationHandle cloud_dictation_start(const boost::asio::any_io_executor& executor, Clock& clock, std::string base,
                                           std::string token, std::vector<std::string> languages);
// Closes the audio channel and waits at most 14 s for the result.
Task<CloudOutcome> cloud_dictation_finish(CloudDictationHandle handle, Clock& clock);

}  // namespace vory::core
