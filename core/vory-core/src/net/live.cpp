#include "live.h"

#include <random>

#include <boost/asio/strand.hpp>
#include <vory/base/clock.h>
#include <vory/base/log.h>
#include <vory/base/runtime.h>

#include "ws.h"
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "vory_core::gemini_live";
}

std::string live_default_address(std::string_view host) {
  return "wss://" + std::string(host) + std::string(kLiveDefaultPath);
}

LiveToken live_token_from_body(std::string_view body) {
  const auto value = vory::json::parse_or_discarded(body);
  auto text = [&](const char* snake, const char* camel, bool required) -> std::optional<std::string> {
    const nlohmann::json* v = nullptr;
    if (auto it = value.find(snake); it != value.end()) {
      v = &*it;
    } else if (auto it2 = value.find(camel); it2 != value.end()) {
      v = &*it2;
    }
    if (v == nullptr || (v->is_null() && !required)) {
      if (required) throw ApiError::network("error decoding response body");
      return std::nullopt;
    }
    if (!v->is_string()) throw ApiError::network("error decoding response body");
    return v->get<std::string>();
  };
  if (value.is_discarded() || !value.is_object()) throw ApiError::network("error decoding response body");
  LiveToken t;
  t.token = *text("token", "token", true);
  t.model = *text("model", "model", true);
  t.expires_at = text("expires_at", "expiresAt", false);
  t.ws_url = text("ws_url", "wsUrl", false);
  return t;
}

asio::awaitable<std::variant<LiveToken, std::string>> live_fetch_token(ApiClient client) {
  try {
    HttpRequest request = api_request_builder(client, "POST", client.endpoints.api_url + std::string(kLiveTokenRoute));
    request.body = "{}";
    request.headers.emplace_back("Content-Type", "application/json");
    HttpResponse response = co_await client.http->send(std::move(request));
    if (response.status == 503) co_return std::string(kLiveNotEnabled);
    response = api_check_response(std::move(response));
    co_return live_token_from_body(response.body);
  } catch (const ApiError& e) {
    co_return e.display();
  }
}

namespace {

// Waits until the deadline while keeping the audio in the ring; false when the audio ended meanwhile.
asio::awaitable<bool> buffer_until(Clock& clock, MonoTime deadline, Receiver<LiveChunk>& chunks, LiveRing& ring,
                                   std::minstd_rand& rng) {
  while (true) {
    auto ready = co_await wait_any<LiveChunk, bool>(clock, &chunks, nullptr, deadline, rng);
    if (ready.a) {
      if (!*ready.a) co_return false;
      ring.push(**ready.a);
      continue;
    }
    if (ready.deadline) co_return true;
  }
}

}  // namespace

asio::awaitable<void> gemini_live_session(Clock& clock, ApiClient client, LiveSource source, Receiver<LiveChunk> chunks,
                                          Sender<LiveMessage> ingest, std::string default_address) {
  LiveRing ring;
  std::uint64_t resume = 0;
  std::minstd_rand rng(std::random_device{}());
  while (true) {
    auto token = co_await live_fetch_token(client);
    if (auto* reason = std::get_if<std::string>(&token)) {
      ingest.send(LiveState{source, false, *reason});
      if (!co_await buffer_until(clock, clock.mono_now() + kLiveRetryAfterToken, chunks, ring, rng)) co_return;
      continue;
    }
    const LiveToken& t = std::get<LiveToken>(token);
    const std::string address = t.ws_url ? *t.ws_url : default_address;
    const LiveSessionEnd end =
        co_await gemini_live_connect(clock, address, t.token, t.model, source, chunks, ingest, ring, resume);
    switch (end.kind) {
      case LiveSessionEnd::Kind::EndOfInput:
        co_return;
      case LiveSessionEnd::Kind::Reconnect:
        continue;
      case LiveSessionEnd::Kind::Failed:
        log::warn(kLog, "live {}: {}", live_source_text(source), end.error);
        ingest.send(LiveState{source, false, end.error});
        if (!co_await buffer_until(clock, clock.mono_now() + kLiveRetryAfterSession, chunks, ring, rng)) {
          co_return;
        }
    }
  }
}

BoundedSender<LiveChunk> live_start(const asio::any_io_executor& ex, Clock& clock, ApiClient client, LiveSource source,
                                    Sender<LiveMessage> ingest, std::string default_address) {
  auto [tx, rx] = bounded_channel<LiveChunk>(kLiveChunkQueue);
  spawn_detached(asio::make_strand(ex), gemini_live_session(clock, std::move(client), source, std::move(rx),
                                                            std::move(ingest), std::move(default_address)));
  return std::move(tx);
}

}  // namespace vory::core
