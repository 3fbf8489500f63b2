// One Live API session for live transcription of one audio source, and the replay ring that lets the
// next session re-send the audio whose transcription had not arrived yet.
//
// The session sends voice-gated 16 kHz audio, turns the service's input transcriptions into interim and
// final lines on the recording's own timeline, rotates after 540 s (or when the service says goAway)
// and reports how it ended; the client (live.h) decides what happens next.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vory/base/channel.h>

namespace vory {
class Clock;
}

namespace vory::core {

inline constexpr std::uint32_t kLiveSampleRate = 16'000;
// The ring keeps 30 s: what a new session may have to re-send after a rotation or a lost link.
inline constexpr std::uint64_t kLiveRingSamples = 480'000;
// A session is rotated before the service's own session limit (about ten minutes) ends it.
inline constexpr std::chrono::seconds kLiveRotateAfter{540};
// After the end-of-speech message, final lines still arrive for a moment.
inline constexpr std::chrono::seconds kLiveDrain{2};
inline constexpr std::chrono::seconds kLiveConnectTimeout{15};
inline constexpr std::chrono::seconds kLiveSetupTimeout{10};
// About -50 dBFS: quieter chunks count as silence.
inline constexpr double kLiveVoiceLevel = 0.00316;
// Audio keeps flowing this long after the last voiced chunk, so word endings are not cut.
inline constexpr std::chrono::milliseconds kLiveVoiceHold{800};

enum class LiveSource : std::uint8_t { Mic, System };
std::string_view live_source_text(LiveSource source);  // "Mic", "System"

// A block of 16 kHz mono audio; `start` is its first sample on the recording's 16 kHz timeline.
struct LiveChunk {
  std::vector<std::int16_t> samples;
  std::uint64_t start = 0;
  std::uint64_t end() const { return start + samples.size(); }
};

// What the live transcription tells transcript ingest; every message names its source.
struct LiveState {
  LiveSource source;
  bool on;
  std::optional<std::string> reason;
  bool operator==(const LiveState&) const = default;
};
struct PartialLine {
  std::string text;
  LiveSource source;
  bool operator==(const PartialLine&) const = default;
};
struct FinalLine {
  std::string text;
  std::uint64_t start_ms;  // on the recording's timeline
  std::uint64_t end_ms;
  LiveSource source;
  bool operator==(const FinalLine&) const = default;
};
using LiveMessage = std::variant<LiveState, PartialLine, FinalLine>;

// ---------------------------------------------------------------------------------------------------
// The replay ring

class LiveRing {
 public:
  // Appends a copy; drops the oldest chunks that end more than 30 s before the newest end.
  void push(const LiveChunk& chunk);
  // Copies of the chunks, oldest first, that end after `position` (a straddling chunk whole).
  std::vector<LiveChunk> since(std::uint64_t position) const;
  std::size_t size() const { return chunks_.size(); }
  const std::deque<LiveChunk>& chunks() const { return chunks_; }

 private:
  std::deque<LiveChunk> chunks_;
};

// ---------------------------------------------------------------------------------------------------
// Wire format

// `address` + "?access_token=" + the form-encoded token.
std::string live_address(std::string_view address, std::string_view token);
std::string live_setup_message(std::string_view model);
// The audio message; the samples as 16-bit little-endian bytes in standard padded Base64.
std::string live_audio_message(const std::int16_t* samples, std::size_t count);
std::string_view live_end_of_speech_message();

// RMS level of the samples, each divided by 32768; 0 for none.
double live_level(const std::int16_t* samples, std::size_t count);

// One parsed message of the service; a frame that is not a JSON object gives nothing.
struct LiveServerMessage {
  bool setup_complete = false;
  std::optional<nlohmann::json> error;  // the member "error"
  bool go_away = false;
  bool server_content = false;
  std::optional<std::string> interim;     // a string at /interimInputTranscription/text
  std::optional<std::string> final_text;  // inputTranscription.text, untrimmed
  std::optional<nlohmann::json> start_offset;
  std::optional<nlohmann::json> end_offset;
};
std::optional<LiveServerMessage> live_parse_server_message(std::string_view frame);

// ---------------------------------------------------------------------------------------------------
// Session state, voice gate and time mapping (pure parts of a session)

struct LiveSessionState {
  std::uint64_t sent = 0;  // samples sent in this session: the stream position of the next one
  // (sent counter before the chunk, the chunk's start), one pair per chunk sent, in send order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> time_map;
  std::optional<std::chrono::steady_clock::time_point> voice_hold;
  bool streaming = false;
};

enum class GateAction : std::uint8_t { SendAudio, SendEndOfSpeech, Nothing };
// Decides what the chunk causes at `now` and updates the state as if the message were sent
// (a SendAudio adds the chunk to the time map and the sent counter).
GateAction live_voice_gate(LiveSessionState& state, const LiveChunk& chunk, std::chrono::steady_clock::time_point now);

// A stream position from an offset text such as "12.480s"; nothing when it does not parse. The
// position is clamped to [0, limit]: a bogus offset never reaches the arithmetic that follows.
std::optional<std::uint64_t> live_offset_samples(const nlohmann::json* offset, std::uint64_t limit);

// The final line's start and end in milliseconds on the recording's timeline, and its end sample.
struct LiveLineTimes {
  std::uint64_t start_ms, end_ms, end_sample;
};
LiveLineTimes live_line_times(const LiveSessionState& state, const nlohmann::json* start_offset,
                              const nlohmann::json* end_offset, std::uint64_t resume_position);

// ---------------------------------------------------------------------------------------------------
// One session

struct LiveSessionEnd {
  enum class Kind : std::uint8_t {
    Failed,      // `error` says why; the client waits and starts again
    Reconnect,   // goAway or the rotation: the next session opens at once
    EndOfInput,  // the source's audio has ended; the client stops
  };
  Kind kind = Kind::Failed;
  std::string error;
};

// Runs one session from opening to its end. The ring and the resume position belong to the client and
// live across sessions; `chunks` is read only while the session takes audio. Must run on a strand.
boost::asio::awaitable<LiveSessionEnd> gemini_live_connect(Clock& clock, std::string address, std::string token,
                                                           std::string model, LiveSource source,
                                                           Receiver<LiveChunk>& chunks, Sender<LiveMessage>& ingest,
                                                           LiveRing& ring, std::uint64_t& resume_position);

}  // namespace vory::core
