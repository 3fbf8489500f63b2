#include "stream.h"

#include <boost/asio/strand.hpp>
#include <vory/base/ascii.h>
#include <vory/base/clock.h>
#include <vory/base/runtime.h>

#include "api.h"
#include "ws.h"
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace asio = boost::asio;

std::string stream_address(std::string_view stream_url, std::string_view token) {
  return std::string(stream_url) + "?session=" + form_encode(token);
}

BacklogVerdict stream_message_type(std::string_view text) {
  const auto value = vory::json::parse_or_discarded(text);
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end() && it->is_string() && (*it == "HEARTBEAT" || *it == "SESSION_STARTED")) {
      return BacklogVerdict::Drop;
    }
  }
  return BacklogVerdict::Keep;
}

bool stream_is_stop_request(std::string_view text) {
  const auto value = vory::json::parse_or_discarded(text);
  if (!value.is_object()) return false;
  auto it = value.find("type");
  return it != value.end() && it->is_string() && *it == "STOP_RECORDING";
}

void StreamBacklog::push_back(std::string text) {
  if (texts_.size() >= kStreamBacklogTexts) texts_.pop_front();
  texts_.push_back(std::move(text));
}

void StreamBacklog::push_front(std::string text) { texts_.push_front(std::move(text)); }

std::string StreamBacklog::pop_front() {
  std::string t = std::move(texts_.front());
  texts_.pop_front();
  return t;
}

void StreamBacklog::filter_after_loss() {
  std::erase_if(texts_, [](const std::string& t) { return stream_message_type(t) == BacklogVerdict::Drop; });
}

asio::awaitable<RecvTimeout> stream_recv_timeout(Clock& clock, std::chrono::milliseconds delay,
                                                 Receiver<nlohmann::json>& events, StreamBacklog& backlog) {
  const MonoTime deadline = clock.mono_now() + delay;
  std::minstd_rand rng(std::random_device{}());
  while (true) {
    auto ready = co_await wait_any<nlohmann::json, bool>(clock, &events, nullptr, deadline, rng);
    if (ready.a) {
      if (!*ready.a) co_return RecvTimeout::Closed;
      backlog.push_back(json_compact(**ready.a));
      continue;
    }
    if (ready.deadline) co_return RecvTimeout::Elapsed;
  }
}

namespace {

enum class Lost : std::uint8_t { No, Yes, Refused, Ended };

// Streams until the connection is lost or the event channel closes.
asio::awaitable<Lost> stream_connected(Clock& clock, WsLink& link, Receiver<nlohmann::json>& events,
                                       Sender<StreamLink>& links, StreamBacklog& backlog) {
  while (!backlog.empty()) {
    std::string text = backlog.pop_front();
    try {
      co_await link.send_text(text);
    } catch (const std::exception&) {
      backlog.push_front(std::move(text));
      co_return Lost::Yes;
    }
  }
  std::minstd_rand rng(std::random_device{}());
  while (true) {
    auto ready = co_await wait_any<nlohmann::json, WsFrame>(clock, &events, &link.frames(), std::nullopt, rng);
    // Both may be ready together: the event is sent (or kept) and the frame still looked at.
    Lost result = Lost::No;
    if (ready.a) {
      if (!*ready.a) {
        co_await link.close(clock, kStreamCloseLimit);
        co_return Lost::Ended;
      }
      std::string text = json_compact(**ready.a);
      try {
        co_await link.send_text(text);
      } catch (const std::exception&) {
        backlog.push_back(std::move(text));
        result = Lost::Yes;
      }
    }
    if (ready.b) {
      if (!*ready.b) co_return Lost::Yes;  // the reader is gone
      const WsFrame& f = **ready.b;
      switch (f.kind) {
        case WsFrame::Kind::Text:
          if (stream_is_stop_request(f.text)) links.send(StreamLink::StopRequested);
          break;
        case WsFrame::Kind::Binary:
          break;
        case WsFrame::Kind::Close:
          result = f.close_code == kStreamRefusedCloseCode ? Lost::Refused : Lost::Yes;
          break;
        case WsFrame::Kind::Error:
        case WsFrame::Kind::Ended:
          result = Lost::Yes;
          break;
      }
    }
    if (result != Lost::No) co_return result;
  }
}

}  // namespace

asio::awaitable<void> stream_run(Clock& clock, std::string address, Receiver<nlohmann::json> events,
                                 Sender<StreamLink> links) {
  StreamBacklog backlog;
  while (true) {
    WsConnect c = co_await ws_connect(address, clock, kStreamConnectTimeout);
    if (!c.link) {
      links.send(StreamLink::Down);
      if (co_await stream_recv_timeout(clock, kStreamReconnectDelay, events, backlog) == RecvTimeout::Closed) {
        co_return;
      }
      continue;
    }
    links.send(StreamLink::Up);
    const Lost lost = co_await stream_connected(clock, *c.link, events, links, backlog);
    if (lost == Lost::Ended) co_return;
    links.send(StreamLink::Down);
    backlog.filter_after_loss();
    c.link.reset();
    if (lost == Lost::Refused) {
      links.send(StreamLink::Refused);
      // Nothing more goes out for this account: its events are taken and dropped until it is gone.
      while (co_await events.recv()) {}
      co_return;
    }
    if (co_await stream_recv_timeout(clock, kStreamReconnectDelay, events, backlog) == RecvTimeout::Closed) {
      co_return;
    }
  }
}

Sender<nlohmann::json> stream_spawn(const asio::any_io_executor& ex, Clock& clock, std::string_view stream_url,
                                    std::string_view token, Sender<StreamLink> links) {
  auto [tx, rx] = unbounded_channel<nlohmann::json>();
  spawn_detached(asio::make_strand(ex),
                 stream_run(clock, stream_address(stream_url, token), std::move(rx), std::move(links)));
  return std::move(tx);
}

}  // namespace vory::core
