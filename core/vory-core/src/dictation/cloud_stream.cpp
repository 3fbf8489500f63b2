#include "dictation/cloud_stream.h"

#include <random>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dictation/controller.h"
#include "text/text.h"
#include "ws.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"
#include <vory/base/ascii.h>

namespace vory::core {
namespace {

std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  out.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

std::string start_message(const std::vector<std::string>& languages) {
  nlohmann::json msg = nlohmann::json::object();  // members in key order
  if (!languages.empty()) msg["languages"] = languages;
  msg["type"] = "start";
  return msg.dump();
}

struct StreamState {
  bool ready = false;
  bool audio_open = true;
  std::vector<std::int16_t> early;
  std::vector<std::int16_t> unsent;  // after "ready": audio not yet a whole message
  std::vector<std::string> segments;
  std::optional<std::string> language;
  MonoTime ready_deadline{};
  std::optional<MonoTime> finish_deadline;
};

std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& s : segments) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

Task<CloudOutcome> run_stream(std::string address, std::vector<std::string> languages,
                              Receiver<std::vector<std::int16_t>> audio, Clock& clock) {
  if (cloud_address_needs_tls(address)) co_return std::string(kCloudNeedsTls);
  auto connecting = ws_connect(address, clock, kCloudConnectLimit, kCloudFrameLimit);
  WsConnect connected = co_await std::move(connecting);
  if (!connected.link) {
    if (connected.timed_out) co_return std::string("connect timed out");
    co_return cut_session_token(fmt::format("connect: {}", connected.error));
  }
  std::shared_ptr<WsLink> link = connected.link;
  StreamState st;
  std::optional<std::string> failure;
  auto send_binary = [&](std::string bytes) -> Task<bool> {
    try {
      auto sending = link->send_binary(std::move(bytes));
      co_await std::move(sending);
      co_return true;
    } catch (const boost::system::system_error& e) {
      failure = fmt::format("send: {}", e.code().message());
      co_return false;
    }
  };
  auto send_stop = [&]() -> Task<void> {
    try {
      auto sending = link->send_text(R"({"type":"stop"})");
      co_await std::move(sending);
    } catch (const boost::system::system_error&) {
      // The stop is a courtesy: the finish deadline ends the stream either way.
      log::warn_caught(kDictationLogTarget, "dictation: sending the cloud stream's stop");
    }
    st.finish_deadline = clock.mono_now() + kCloudFinishLimit;
  };
  try {
    auto sending = link->send_text(start_message(languages));
    co_await std::move(sending);
  } catch (const boost::system::system_error& e) {
    link->drop();
    co_return fmt::format("start: {}", e.code().message());
  }
  st.ready_deadline = clock.mono_now() + kCloudReadyLimit;

  std::minstd_rand rng(std::random_device{}());
  bool finished_normally = false;
  while (!failure && !finished_normally) {
    const MonoTime deadline =
        st.finish_deadline ? *st.finish_deadline : (st.ready ? clock.mono_now() + kCloudIdleLimit : st.ready_deadline);
    auto waiting = wait_any<std::vector<std::int16_t>, WsFrame>(clock, st.audio_open ? &audio : nullptr,
                                                                &link->frames(), deadline, rng);
    auto got = co_await std::move(waiting);
    if (got.a) {
      if (*got.a) {
        std::vector<std::int16_t>& block = **got.a;
        if (st.ready) {
          st.unsent.insert(st.unsent.end(), block.begin(), block.end());
          if (st.unsent.size() >= kCloudBlockSamples) {
            auto sending = send_binary(pcm_bytes(st.unsent));
            st.unsent.clear();
            if (!co_await std::move(sending)) break;
          }
        } else if (st.early.size() + block.size() <= kCloudEarlySamples) {
          st.early.insert(st.early.end(), block.begin(), block.end());
        }
      } else {
        st.audio_open = false;
        if (st.ready && !st.unsent.empty()) {
          auto sending = send_binary(pcm_bytes(st.unsent));
          st.unsent.clear();
          if (!co_await std::move(sending)) break;
        }
        if (st.ready) {
          auto stopping = send_stop();
          co_await std::move(stopping);
        }
      }
    }
    if (got.b) {
      if (!*got.b) {
        finished_normally = true;
        break;
      }
      WsFrame& frame = **got.b;
      switch (frame.kind) {
        case WsFrame::Kind::Text: {
          nlohmann::json msg = vory::json::parse_or_discarded(frame.text);
          if (msg.is_discarded() || !msg.is_object()) break;
          const auto type = msg.find("type");
          if (type == msg.end() || !type->is_string()) break;
          const std::string& t = type->get_ref<const std::string&>();
          if (t == "ready") {
            if (st.ready) break;
            st.ready = true;
            if (!st.early.empty()) {
              auto sending = send_binary(pcm_bytes(st.early));
              if (!co_await std::move(sending)) break;
              st.early.clear();
              st.early.shrink_to_fit();
            }
            if (!st.audio_open) {
              auto stopping = send_stop();
              co_await std::move(stopping);
            }
          } else if (t == "completed") {
            const auto text = msg.find("text");
            if (text != msg.end() && text->is_string()) {
              const std::string_view trimmed = trim_unicode(text->get_ref<const std::string&>());
              if (!trimmed.empty()) st.segments.emplace_back(trimmed);
            }
            const auto lang = msg.find("language");
            if (lang != msg.end() && lang->is_string()) st.language = lang->get<std::string>();
          } else if (t == "error") {
            if (st.ready) break;
            const auto reason = msg.find("reason");
            failure = (reason != msg.end() && reason->is_string()) ? reason->get<std::string>() : "server-error";
          } else if (t == "closed") {
            finished_normally = true;
          }
          break;
        }
        case WsFrame::Kind::Close:
          if (frame.close_code && *frame.close_code == 4001) {
            failure = "unauthorized";
          } else {
            finished_normally = true;
          }
          break;
        case WsFrame::Kind::Error:
          if (st.segments.empty()) {
            failure = cut_session_token(fmt::format("socket: {}", frame.text));
          } else {
            finished_normally = true;
          }
          break;
        case WsFrame::Kind::Ended:
          finished_normally = true;
          break;
        case WsFrame::Kind::Binary:
          break;
      }
    }
    if (got.deadline && !got.a && !got.b) {
      if (!st.ready) {
        failure = "no ready frame";
      } else {
        finished_normally = true;
      }
    }
  }
  if (failure) {
    link->drop();
    co_return *failure;
  }
  auto closing = link->close(clock, std::chrono::milliseconds(1000));
  co_await std::move(closing);
  co_return CloudResult{joined(st.segments), st.language};
}

}  // namespace

std::string cloud_stream_address(std::string_view base, std::string_view token) {
  std::string address(base);
  if (const std::size_t at = address.find("https://"); at != std::string::npos) {
    address.replace(at, 8, "wss://");
  } else if (const std::size_t http = address.find("http://"); http != std::string::npos) {
    address.replace(http, 7, "ws://");
  }
  return address + "/api/v1/chat/transcribe/stream?session=" + form_encode(token);
}

std::string cut_session_token(std::string text) {
  if (const std::size_t at = text.find("session="); at != std::string::npos) {
    text.erase(at);
    text += "session=\u2026";
  }
  return text;
}

bool cloud_address_needs_tls(std::string_view address) {
  // Read the way the connector reads it, so that the host judged here is the host it connects to.
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;  // the connector refuses it too: nothing is sent
  auto text = [](const auto& part) { return ascii_lower(std::string_view(part.data(), part.size())); };
  if (text(parsed->scheme()) != "ws") return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] != 127;
    case boost::urls::host_type::ipv6:
      return !parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return text(parsed->encoded_host()) != "localhost";
    default:
      return true;
  }
}

CloudDictationHandle cloud_dictation_start(const boost::asio::any_io_executor& executor, Clock& clock, std::string base,
                                           std::string token, std::vector<std::string> languages) {
  auto [audio_tx, audio_rx] = unbounded_channel<std::vector<std::int16_t>>();
  auto [result_tx, result_rx] = oneshot<CloudOutcome>();
  std::string address = cloud_stream_address(base, token);
  auto task = [](std::string address, std::vector<std::string> languages, Receiver<std::vector<std::int16_t>> audio,
                 OneshotSender<CloudOutcome> result, Clock& clock) -> Task<void> {
    CloudOutcome outcome;
    try {
      auto running = run_stream(std::move(address), std::move(languages), std::move(audio), clock);
      outcome = co_await std::move(running);
    } catch (const std::exception& e) {
      if (is_abort(std::current_exception())) throw;
      outcome = cut_session_token(fmt::format("socket: {}", e.what()));
    }
    result.send(std::move(outcome));
  };
  spawn_detached(boost::asio::make_strand(executor),
                 task(std::move(address), std::move(languages), std::move(audio_rx), std::move(result_tx), clock));
  CloudDictationHandle handle;
  handle.audio.emplace(std::move(audio_tx));
  handle.result.emplace(std::move(result_rx));
  return handle;
}

Task<CloudOutcome> cloud_dictation_finish(CloudDictationHandle handle, Clock& clock) {
  handle.audio.reset();
  if (!handle.result) co_return std::string("cloud stream task ended");
  OneshotReceiver<CloudOutcome> result = std::move(*handle.result);
  auto waiting = with_timeout(clock, kCloudResultLimit, result.recv());
  auto got = co_await std::move(waiting);
  if (!got) co_return std::string("cloud stream timed out");
  if (!*got) co_return std::string("cloud stream task ended");
  co_return std::move(**got);
}

}  // namespace vory::core
