#include "uploader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include <boost/asio/multiple_exceptions.hpp>
#include <fmt/format.h>
#include <vory/base/clock.h>
#include <vory/base/error.h>
#include <vory/base/log.h>
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "vory_core::uploader";

std::string meetings_route(std::string_view session_id) { return "/api/v1/meetings/" + std::string(session_id); }

// Store changes after a backend answer are best effort: the next pass repeats whatever did not stick,
// and the backend answers a repeated upload with 409. They are logged, not swallowed.
template <typename F>
void store_change(std::string_view what, F&& change) {
  try {
    std::forward<F>(change)();
  } catch (const std::exception& e) {
    log::warn(kLog, "upload: {} failed: {}", what, e.what());
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Reads a whole segment file; throws vory::Error with the system's text.
std::string read_segment_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Rules

std::chrono::seconds upload_next_backoff(std::chrono::seconds backoff) {
  return std::min(backoff * 2, std::chrono::seconds(kUploadMaxBackoff));
}

namespace {

// A JSON reader that rejects a duplicate "held": nlohmann keeps the last value silently. It keeps the
// program's depth limit too.
struct HeldCounter {
  int held_keys = 0;
  bool too_deep = false;
  bool operator()(int d, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::key && d == 1 && parsed == "held") ++held_keys;
    if ((event == E::object_start || event == E::array_start) && vory::json::too_deep(d)) too_deep = true;
    return !too_deep;
  }
};

std::optional<std::vector<std::uint32_t>> held_list(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > 0xFFFF'FFFFull) return std::nullopt;
      out.push_back(static_cast<std::uint32_t>(n));
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < 0 || n > 0xFFFF'FFFFll) return std::nullopt;
      out.push_back(static_cast<std::uint32_t>(n));
    } else {
      return std::nullopt;  // fractions, texts and everything else
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> upload_parse_held(std::string_view body) {
  // nlohmann's reader would take a NUL for the end of the text.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  HeldCounter counter;
  const auto value = nlohmann::json::parse(
      body, [&counter](int d, nlohmann::json::parse_event_t e, nlohmann::json& p) { return counter(d, e, p); }, false);
  if (value.is_discarded() || counter.too_deep) return std::nullopt;
  if (value.is_object()) {
    if (counter.held_keys != 1) return std::nullopt;
    return held_list(value.at("held"));
  }
  if (value.is_array() && value.size() == 1) return held_list(value[0]);
  return std::nullopt;
}

std::optional<UploadOutcome> upload_classify_error(const ApiError& error, std::string_view session_id) {
  switch (error.kind()) {
    case ApiError::Kind::Conflict:
      log::warn(kLog, "upload: session {} rejected by the server: {}", session_id, error.display());
      return UploadOutcome::Rejected;
    case ApiError::Kind::MissingRoute:
      log::warn(kLog, "upload: session {} not found on the server: {}", session_id, error.display());
      return UploadOutcome::NotFound;
    default:
      log::warn(kLog, "upload: session {} failed, backing off: {}", session_id, error.display());
      return std::nullopt;
  }
}

nlohmann::ordered_json upload_finalize_body(const std::optional<std::string>& attendees) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["participants"] = nullptr;
  if (attendees) {
    // The stored list goes out as it was written, members in their order.
    if (auto parsed = vory::json::try_parse_ordered(*attendees)) body["attendees"] = std::move(*parsed);
  }
  return body;
}

// ---------------------------------------------------------------------------------------------------
// Start step

void uploader_unabandon(UploadStore& store) {
  const bool done_before = store.kv_get(upload_keys::kUnabandonDone).has_value();
  std::vector<std::string> abandoned;
  try {
    abandoned = store.abandoned_sessions();
  } catch (const std::exception& e) {
    log::warn(kLog, "upload: cannot list abandoned sessions: {}", e.what());
    return;
  }
  for (const std::string& id : abandoned) {
    const std::string marker = std::string(upload_keys::kAbandoned404) + id;
    if (done_before && !store.kv_get(marker)) continue;
    std::vector<UploadSegment> pending;
    try {
      pending = store.pending_segments(id);
    } catch (const std::exception& e) {
      log::warn(kLog, "upload: cannot read the segments of {}: {}", id, e.what());
      continue;
    }
    for (const UploadSegment& seg : pending) {
      std::error_code ec;
      if (!std::filesystem::exists(seg.path, ec)) continue;
      log::info(kLog, "upload: retrying session {} abandoned earlier", id);
      store_change("reopening a session", [&] { store.set_status(id, "ended"); });
      store_change("clearing a not-found count",
                   [&] { store.kv_delete(std::string(upload_keys::kNotFoundCount) + id); });
      break;
    }
    store_change("clearing an abandon marker", [&] { store.kv_delete(marker); });
  }
  if (!done_before) store_change("noting the re-check", [&] { store.kv_put(upload_keys::kUnabandonDone, "1"); });
}

// ---------------------------------------------------------------------------------------------------
// One pass

namespace {

struct SessionResult {
  UploadOutcome outcome = UploadOutcome::Done;
  std::uint64_t remaining = 0;
};

struct PassContext {
  std::shared_ptr<UploaderConfig> config;
  std::shared_ptr<UploaderState> state;
  Clock* clock;
};

std::vector<UploadSegment> pending_or_network(UploadStore& store, std::string_view session_id) {
  try {
    return store.pending_segments(session_id);
  } catch (const std::exception& e) {
    throw ApiError::network(e.what());
  }
}

asio::awaitable<std::vector<std::uint32_t>> held_query(std::shared_ptr<UploaderConfig> config, std::string id) {
  HttpRequest request =
      api_request_builder(config->client, "GET", config->client.endpoints.api_url + meetings_route(id) + "/audio");
  HttpResponse reply = co_await config->client.http->send(std::move(request));
  HttpResponse ok = api_check_response(std::move(reply));
  auto held = upload_parse_held(ok.body);
  if (!held) throw ApiError::network("error decoding response body");
  co_return *std::move(held);
}

// Returns once the backend holds the segment: 2xx, or 409 (it had it already).
asio::awaitable<void> put_segment(std::shared_ptr<UploaderConfig> config, UploadSegment seg, std::string bytes) {
  HttpRequest request = api_request_builder(
      config->client, "PUT",
      config->client.endpoints.api_url + meetings_route(seg.session_id) + "/audio/" + std::to_string(seg.idx));
  request.body = std::move(bytes);
  request.headers.emplace_back("Content-Type", "audio/ogg");
  request.headers.emplace_back("X-Content-SHA256", seg.sha256);
  request.headers.emplace_back("X-Segment-Start-Ms", std::to_string(seg.start_ms));
  request.headers.emplace_back("X-Segment-Duration-Ms", std::to_string(seg.duration_ms));
  request.headers.emplace_back("X-Vory-Channel-Layout", std::string(kUploadChannelLayout));
  request.timeout = config->segment_timeout;
  HttpResponse reply = co_await config->client.http->send(std::move(request));
  if (reply.status == 409) co_return;
  api_check_response(std::move(reply));
}

// Reads the file on the blocking pool; the error text when it cannot be read.
asio::awaitable<std::variant<std::string, std::string>> read_file(asio::any_io_executor pool, std::string path) {
  auto job = [path]() -> std::variant<std::string, std::string> {
    try {
      return std::variant<std::string, std::string>(std::in_place_index<0>, read_segment_file(path));
    } catch (const std::exception& e) {
      return std::variant<std::string, std::string>(std::in_place_index<1>, e.what());
    }
  };
  auto result = co_await run_blocking(std::move(pool), std::move(job));
  co_return result;
}

asio::awaitable<SessionResult> process_session(PassContext& pass, UploadSession session) {
  UploaderConfig& config = *pass.config;
  UploaderState& state = *pass.state;
  UploadStore& store = *config.store;
  const std::vector<UploadSegment> pending = pending_or_network(store, session.id);
  SessionResult result;
  result.remaining = pending.size();

  if (!pending.empty()) {
    std::vector<std::uint32_t> held;
    std::optional<UploadOutcome> refused;
    try {
      held = co_await held_query(pass.config, session.id);
    } catch (const ApiError& e) {
      refused = upload_classify_error(e, session.id);
      if (!refused) throw;
    }
    if (refused) {
      result.outcome = *refused;
      co_return result;
    }
    state.backend_supports_native = true;

    for (const UploadSegment& seg : pending) {
      if (std::find(held.begin(), held.end(), seg.idx) != held.end()) {
        store_change("marking a segment", [&] { store.mark_uploaded(session.id, seg.idx, pass.clock->now_ms()); });
        --result.remaining;
        continue;
      }
      auto bytes = co_await read_file(config.blocking_pool, seg.path);
      if (bytes.index() == 1) {
        // Given up at once: retrying would hold the whole session back from its finalize for minutes,
        // and the status would show the file's local path meanwhile.
        log::warn(kLog, "segment {} of {} unreadable: {}", seg.idx, session.id, std::get<1>(bytes));
        store_change("giving up a segment", [&] { store.mark_uploaded(session.id, seg.idx, kSegmentGivenUp); });
        --result.remaining;
        continue;
      }
      std::optional<UploadOutcome> failed;
      try {
        co_await put_segment(pass.config, seg, std::get<0>(std::move(bytes)));
      } catch (const ApiError& e) {
        failed = upload_classify_error(e, session.id);
        if (!failed) throw;
      }
      if (failed) {
        result.outcome = *failed;
        co_return result;
      }
      store_change("marking a segment", [&] { store.mark_uploaded(session.id, seg.idx, pass.clock->now_ms()); });
      --result.remaining;
    }
  }

  if (session.status == "ended") {
    bool nothing_pending = false;
    try {
      nothing_pending = store.pending_segments(session.id).empty();
    } catch (const std::exception& e) {
      log::warn(kLog, "upload: cannot re-read the segments of {}: {}", session.id, e.what());
    }
    if (nothing_pending) {
      const std::string attendees_key = std::string(upload_keys::kAttendees) + session.id;
      nlohmann::ordered_json body = upload_finalize_body(store.kv_get(attendees_key));
      std::optional<UploadOutcome> failed;
      std::string route = meetings_route(session.id) + "/finalize";
      try {
        auto reply = co_await api_post_json(config.client, "POST", std::move(route), std::move(body));
        (void)reply;
      } catch (const ApiError& e) {
        failed = upload_classify_error(e, session.id);
        if (!failed) throw;
      }
      if (failed) {
        result.outcome = *failed;
        co_return result;
      }
      store_change("finalizing a session", [&] { store.set_status(session.id, "finalized"); });
      store_change("clearing attendees", [&] { store.kv_delete(attendees_key); });
    }
  }
  co_return result;
}

}  // namespace

asio::awaitable<void> upload_pass(std::shared_ptr<UploaderConfig> config, std::shared_ptr<UploaderState> state,
                                  Clock& clock) {
  UploadStore& store = *config->store;
  state->last_error.reset();
  if (state->backend_supports_native == false) state->backend_supports_native.reset();
  bool known = state->backend_supports_native == true;

  std::vector<UploadSession> sessions;
  try {
    sessions = store.open_sessions();
  } catch (const std::exception& e) {
    throw ApiError::network(e.what());
  }

  PassContext pass{config, state, &clock};
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, std::int64_t>> not_found;
  for (const UploadSession& session : sessions) {
    const std::optional<std::string> owner = store.kv_get(std::string(upload_keys::kOwner) + session.id);
    if (config->user_id && owner && *owner != *config->user_id) continue;

    const SessionResult r = co_await process_session(pass, session);
    switch (r.outcome) {
      case UploadOutcome::Done:
        known = true;
        store_change("clearing a not-found count",
                     [&] { store.kv_delete(std::string(upload_keys::kNotFoundCount) + session.id); });
        total += r.remaining;
        break;
      case UploadOutcome::Rejected:
        store_change("abandoning a session", [&] { store.set_status(session.id, "abandoned"); });
        break;
      case UploadOutcome::NotFound:
        not_found.emplace_back(session.id, session.ended_at_ms.value_or(session.started_at_ms));
        total += r.remaining;
        break;
    }
  }

  if (!not_found.empty()) {
    if (!known) {
      state->backend_supports_native = false;
    } else {
      for (const auto& entry : not_found) {
        // Named, not bound: clang 14, which checks the lock annotations, can't capture structured bindings.
        const auto& id = entry.first;
        const auto& at_ms = entry.second;
        const std::string count_key = std::string(upload_keys::kNotFoundCount) + id;
        const auto stored = store.kv_get(count_key);
        const std::optional<std::uint32_t> previous = stored ? parse_u32(*stored) : std::nullopt;
        // Saturates rather than wrapping back to a first count.
        const std::uint32_t count = !previous ? 1 : *previous == 0xFFFF'FFFFu ? *previous : *previous + 1;
        const std::optional<std::string> owner = store.kv_get(std::string(upload_keys::kOwner) + id);
        if (owner && config->user_id) {
          if (*owner != *config->user_id) continue;
          if (count >= kUploadNotFoundPasses && clock.now_ms() >= at_ms + kUploadNotFoundAgeMs) {
            store_change("abandoning a session", [&] { store.set_status(id, "abandoned"); });
            store_change("marking an abandon",
                         [&] { store.kv_put(std::string(upload_keys::kAbandoned404) + id, "1"); });
            store_change("clearing a not-found count", [&] { store.kv_delete(count_key); });
            std::uint64_t pending = 0;
            try {
              pending = store.pending_segments(id).size();
            } catch (const std::exception& e) {
              log::warn(kLog, "upload: cannot count the segments of {}: {}", id, e.what());
            }
            total -= std::min(total, pending);
            continue;
          }
        }
        store_change("counting a not-found pass", [&] { store.kv_put(count_key, std::to_string(count)); });
      }
    }
  }

  state->pending_segments = total;
}

// ---------------------------------------------------------------------------------------------------
// The task

namespace {

asio::awaitable<void> uploader_task(std::shared_ptr<UploaderConfig> config, std::shared_ptr<Notify> wake,
                                    Clock& clock) {
  try {
    uploader_unabandon(*config->store);
  } catch (const std::exception& e) {
    log::warn(kLog, "upload: cannot look at abandoned sessions: {}", e.what());
  }
  auto state = std::make_shared<UploaderState>();
  while (true) {
    std::optional<std::string> error;
    try {
      co_await upload_pass(config, state, clock);
    } catch (const ApiError& e) {
      error = e.display();
    } catch (const Error& e) {
      // A store that cannot be read ends the pass; it is tried again after the back-off.
      error = e.what();
    }
    if (error) {
      state->last_error = error;
      state->backoff = upload_next_backoff(state->backoff);
    } else {
      state->backoff = kUploadFirstBackoff;
    }
    config->status.send(UploadStatus{state->pending_segments, state->last_error, state->backend_supports_native});
    if (state->last_error == "not signed in") co_return;

    const Duration pause = state->last_error ? Duration(state->backoff) : Duration(kUploadIdleWait);
    auto waited = with_timeout(clock, pause, wake->notified());
    try {
      co_await std::move(waited);
    } catch (const asio::multiple_exceptions& e) {
      // An abort reaches both halves of the race; hand on the abort itself, so it reads as one.
      std::rethrow_exception(e.first_exception());
    }
  }
}

}  // namespace

UploaderHandle upload_loop(const asio::any_io_executor& ex, Clock& clock, UploaderConfig config) {
  auto wake = std::make_shared<Notify>();
  auto shared = std::make_shared<UploaderConfig>(std::move(config));
  TaskHandle<void> task = spawn_abortable(ex, uploader_task(std::move(shared), wake, clock));
  return UploaderHandle{std::move(wake), std::move(task)};
}

}  // namespace vory::core
