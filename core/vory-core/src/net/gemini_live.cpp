#include "gemini_live.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <random>

#include <vory/base/ascii.h>
#include <vory/base/clock.h>
#include <vory/base/log.h>

#include "vory/base/base64.h"
#include "vory/base/json_helpers.h"
#include "api.h"
#include "ws.h"

namespace vory::core {

namespace {
constexpr std::string_view kTarget = "vory_core::gemini_live";
}  // namespace

std::string_view live_source_text(LiveSource source) { return source == LiveSource::Mic ? "Mic" : "System"; }

// ---------------------------------------------------------------------------------------------------
// Ring

void LiveRing::push(const LiveChunk& chunk) {
  chunks_.push_back(chunk);
  const std::uint64_t newest_end = chunk.end();
  while (!chunks_.empty() && chunks_.front().end() + kLiveRingSamples < newest_end) chunks_.pop_front();
}

std::vector<LiveChunk> LiveRing::since(std::uint64_t position) const {
  std::vector<LiveChunk> out;
  for (const LiveChunk& c : chunks_) {
    if (c.end() > position) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Wire format

std::string live_address(std::string_view address, std::string_view token) {
  return std::string(address) + "?access_token=" + form_encode(token);
}

std::string live_setup_message(std::string_view model) {
  std::string full = model.starts_with("models/") ? std::string(model) : "models/" + std::string(model);
  nlohmann::json setup = {{"setup",
                           {{"generationConfig", {{"responseModalities", {"TEXT"}}}},
                            {"inputAudioTranscription", {{"languageCodes", nlohmann::json::array()}}},
                            {"model", full}}}};
  return json_compact(setup);
}

std::string live_audio_message(const std::int16_t* samples, std::size_t count) {
  static constexpr std::string_view kHead = R"({"realtimeInput":{"audio":{"data":")";
  static constexpr std::string_view kTail = R"(","mimeType":"audio/pcm;rate=16000"}}})";
  // 16-bit little-endian bytes; this is the machine order on every system the program runs on, but
  // spelled out so a big-endian build stays right.
  std::string pcm(count * 2, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    pcm[2 * i] = static_cast<char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  std::string out;
  out.reserve(kHead.size() + 4 * ((pcm.size() + 2) / 3) + kTail.size());
  out.append(kHead);
  base64::encode_append(out, pcm);
  out.append(kTail);
  return out;
}

std::string_view live_end_of_speech_message() { return R"({"realtimeInput":{"audioStreamEnd":true}})"; }

double live_level(const std::int16_t* samples, std::size_t count) {
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = samples[i] / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

std::optional<LiveServerMessage> live_parse_server_message(std::string_view frame) {
  auto value = vory::json::parse_or_discarded(frame);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  LiveServerMessage m;
  m.setup_complete = value.contains("setupComplete");
  if (auto it = value.find("error"); it != value.end()) m.error = *it;
  m.go_away = value.contains("goAway");
  if (auto sc = value.find("serverContent"); sc != value.end() && sc->is_object()) {
    m.server_content = true;
    const nlohmann::json::json_pointer interim("/interimInputTranscription/text");
    if (sc->contains(interim) && sc->at(interim).is_string()) m.interim = sc->at(interim).get<std::string>();
    if (auto it = sc->find("inputTranscription"); it != sc->end() && it->is_object()) {
      if (auto text = it->find("text"); text != it->end() && text->is_string()) {
        m.final_text = text->get<std::string>();
        if (auto s = it->find("startOffset"); s != it->end()) m.start_offset = *s;
        if (auto e = it->find("endOffset"); e != it->end()) m.end_offset = *e;
      }
    }
  }
  return m;
}

// ---------------------------------------------------------------------------------------------------
// Voice gate and times

GateAction live_voice_gate(LiveSessionState& state, const LiveChunk& chunk, std::chrono::steady_clock::time_point now) {
  if (live_level(chunk.samples.data(), chunk.samples.size()) >= kLiveVoiceLevel) {
    state.voice_hold = now + kLiveVoiceHold;
  }
  if (state.voice_hold && now < *state.voice_hold) {
    state.streaming = true;
    state.time_map.emplace_back(state.sent, chunk.start);
    state.sent += chunk.samples.size();
    return GateAction::SendAudio;
  }
  if (state.streaming) {
    state.streaming = false;
    return GateAction::SendEndOfSpeech;
  }
  return GateAction::Nothing;
}

std::optional<std::uint64_t> live_offset_samples(const nlohmann::json* offset, std::uint64_t limit) {
  if (offset == nullptr || !offset->is_string()) return std::nullopt;
  std::string_view text = offset->get_ref<const std::string&>();
  if (!text.ends_with('s')) return std::nullopt;
  text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double seconds = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports huge and tiny magnitudes this way; the sign tells which end to take.
    return text.front() == '-' ? 0 : limit;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const double samples = seconds * kLiveSampleRate;
  if (!(samples > 0.0)) return 0;  // negative, zero and NaN
  if (samples >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint64_t>(samples);
}

namespace {

std::uint64_t to_timeline(const LiveSessionState& state, std::uint64_t p, std::uint64_t resume) {
  const auto& map = state.time_map;
  if (map.empty()) return resume;
  auto it =
      std::upper_bound(map.begin(), map.end(), p, [](std::uint64_t v, const auto& pair) { return v < pair.first; });
  if (it == map.begin()) return map.front().second;
  const auto& [s, t] = *std::prev(it);
  const std::uint64_t delta = p - s;
  return t > std::numeric_limits<std::uint64_t>::max() - delta ? std::numeric_limits<std::uint64_t>::max() : t + delta;
}

}  // namespace

LiveLineTimes live_line_times(const LiveSessionState& state, const nlohmann::json* start_offset,
                              const nlohmann::json* end_offset, std::uint64_t resume_position) {
  // The service can only have transcribed audio it was sent: offsets beyond that are clamped.
  const std::uint64_t end = live_offset_samples(end_offset, state.sent).value_or(state.sent);
  const std::uint64_t two_seconds = 2 * kLiveSampleRate;
  const std::uint64_t start =
      live_offset_samples(start_offset, state.sent).value_or(end > two_seconds ? end - two_seconds : 0);
  const std::uint64_t start_sample = to_timeline(state, start, resume_position);
  const std::uint64_t end_sample = to_timeline(state, end, resume_position);
  constexpr std::uint64_t kSamplesPerMs = kLiveSampleRate / 1000;
  return {start_sample / kSamplesPerMs, end_sample / kSamplesPerMs, end_sample};
}

// ---------------------------------------------------------------------------------------------------
// One session

namespace {

using End = LiveSessionEnd;

End failed(std::string text) { return End{End::Kind::Failed, std::move(text)}; }

// The closing handshake of a session that is done; errors do not matter any more.
constexpr std::chrono::seconds kLiveCloseLimit{2};

struct SendFailure {
  std::string text;
};

// The voice gate with its send; throws SendFailure.
boost::asio::awaitable<void> send_through_gate(WsLink& link, LiveSessionState& state, const LiveChunk& chunk,
                                               Clock& clock) {
  try {
    switch (live_voice_gate(state, chunk, clock.mono_now())) {
      case GateAction::SendAudio:
        co_await link.send_text(live_audio_message(chunk.samples.data(), chunk.samples.size()));
        break;
      case GateAction::SendEndOfSpeech:
        co_await link.send_text(std::string(live_end_of_speech_message()));
        break;
      case GateAction::Nothing:
        break;
    }
  } catch (const std::exception& e) {
    throw SendFailure{std::string("send: ") + e.what()};
  }
}

}  // namespace

boost::asio::awaitable<LiveSessionEnd> gemini_live_connect(Clock& clock, std::string address, std::string token,
                                                           std::string model, LiveSource source,
                                                           Receiver<LiveChunk>& chunks, Sender<LiveMessage>& ingest,
                                                           LiveRing& ring, std::uint64_t& resume_position) {
  WsConnect c = co_await ws_connect(live_address(address, token), clock, kLiveConnectTimeout);
  if (!c.link) co_return failed(c.timed_out ? "connect timed out" : "connect: " + c.error);
  WsLink& link = *c.link;
  try {
    co_await link.send_text(live_setup_message(model));
  } catch (const std::exception&) {
    co_return failed("setup send failed");
  }

  std::minstd_rand rng(std::random_device{}());
  // Setting up: audio goes to the ring only.
  const MonoTime setup_deadline = clock.mono_now() + kLiveSetupTimeout;
  for (bool confirmed = false; !confirmed;) {
    auto ready = co_await wait_any<LiveChunk, WsFrame>(clock, &chunks, &link.frames(), setup_deadline, rng);
    if (ready.a) {
      if (!*ready.a) co_return End{End::Kind::EndOfInput, {}};
      ring.push(**ready.a);
    }
    if (ready.b) {
      if (!*ready.b) co_return failed("closed during setup");
      const WsFrame& f = **ready.b;
      switch (f.kind) {
        case WsFrame::Kind::Ended:
          co_return failed("closed during setup");
        case WsFrame::Kind::Error:
          co_return failed("setup: " + f.text);
        case WsFrame::Kind::Close:
          co_return failed("closed during setup: " + ws_close_rendering(f));
        case WsFrame::Kind::Text:
        case WsFrame::Kind::Binary: {
          const auto m = live_parse_server_message(f.text);
          if (!m) break;
          if (m->setup_complete) {
            confirmed = true;
          } else if (m->error && f.kind == WsFrame::Kind::Text) {
            co_return failed("setup error: " + json_compact(*m->error));
          }
          break;
        }
      }
      if (confirmed) break;
    }
    if (ready.deadline) co_return failed("no setupComplete");
  }

  ingest.send(LiveState{source, true, std::nullopt});
  LiveSessionState state;
  const MonoTime started = clock.mono_now();
  std::deque<LiveChunk> replay;
  for (LiveChunk& ch : ring.since(resume_position)) replay.push_back(std::move(ch));
  bool finishing = false, reconnect = false;
  std::optional<MonoTime> drain;
  auto finished = [&]() { return End{reconnect ? End::Kind::Reconnect : End::Kind::EndOfInput, {}}; };

  try {
    while (true) {
      while (!replay.empty()) {
        LiveChunk ch = std::move(replay.front());
        replay.pop_front();
        co_await send_through_gate(link, state, ch, clock);
      }
      if (!finishing && clock.mono_now() - started >= kLiveRotateAfter) finishing = reconnect = true;
      if (finishing && !drain) {
        try {
          co_await link.send_text(std::string(live_end_of_speech_message()));
        } catch (const std::exception&) {
          log::warn_caught(kTarget, "sending the end of speech");
        }
        drain = clock.mono_now() + kLiveDrain;
      }
      // The rotation is waited for too, so a session without audio still rotates on time.
      const std::optional<MonoTime> deadline = drain ? drain : std::optional<MonoTime>(started + kLiveRotateAfter);
      auto ready =
          co_await wait_any<LiveChunk, WsFrame>(clock, finishing ? nullptr : &chunks, &link.frames(), deadline, rng);
      if (ready.deadline && drain && clock.mono_now() >= *drain) {
        co_await link.close(clock, kLiveCloseLimit);
        co_return finished();
      }
      if (ready.a) {
        if (*ready.a) {
          ring.push(**ready.a);
          co_await send_through_gate(link, state, **ready.a, clock);
        } else {
          finishing = true;
        }
      }
      if (ready.b) {
        if (!*ready.b) co_return finishing ? finished() : failed("socket ended");
        const WsFrame& f = **ready.b;
        if (f.kind == WsFrame::Kind::Ended) co_return finishing ? finished() : failed("socket ended");
        if (f.kind == WsFrame::Kind::Error) co_return finishing ? finished() : failed("socket: " + f.text);
        if (f.kind == WsFrame::Kind::Close) {
          co_return finishing ? finished() : failed("closed: " + ws_close_rendering(f));
        }
        const auto m = live_parse_server_message(f.text);
        if (!m) continue;
        if (m->go_away && !finishing) {
          finishing = reconnect = true;
          continue;
        }
        if (m->interim && !trim_unicode(*m->interim).empty()) ingest.send(PartialLine{*m->interim, source});
        if (m->final_text) {
          const std::string text(trim_unicode(*m->final_text));
          if (!text.empty()) {
            const LiveLineTimes t = live_line_times(state, m->start_offset ? &*m->start_offset : nullptr,
                                                    m->end_offset ? &*m->end_offset : nullptr, resume_position);
            ingest.send(FinalLine{text, t.start_ms, t.end_ms, source});
            resume_position = std::max(resume_position, t.end_sample);
          }
        }
      }
    }
  } catch (const SendFailure& e) {
    co_return failed(e.text);
  }
}

}  // namespace vory::core
