// The narrative sync (thread `snap-net`): hands the frame texts of ended recordings to the backend (times
// and text only), pushes narratives edited on the device, polls the backend for each meeting's narrative
// with back-off until it is ready (or 48 h have passed), stores it, indexes it for search and writes it
// into the day's meeting memory file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/api.h"
#include "snapshots/snapshots.h"

namespace vory::core {

inline constexpr std::chrono::seconds kNarrativeMaxWait{15};
inline constexpr std::int64_t kNarrativeBackoffCapMs = 600'000;
inline constexpr std::int64_t kNarrativeGiveUpMs = 172'800'000;
inline constexpr std::string_view kNarrativeGaveUp = "gave up waiting for the narrative after 48 h";

struct RemoteNarrative {
  std::string status;
  std::optional<std::string> markdown;
  std::optional<std::string> error;
};

// The reply body as a narrative (the object under "data" when there is one); throws ApiError::Network
// with the reader's text.
RemoteNarrative remote_narrative_from_body(std::string_view body);
// The status rule of these requests.
HttpResponse snapshot_net_check(HttpResponse response, const std::string& url);
// poll base << min(max(polls, 0), 5), capped.
std::int64_t narrative_backoff_ms(std::int64_t poll_base_ms, std::int64_t polls);

// Both statements in one transaction.
void narrative_mark_frames_posted(sql::Database& db, const std::string& session_id, std::int64_t now);
// The result with its index refresh in one transaction; whether a row changed.
bool narrative_store_result(sql::Database& db, const std::string& session_id, const std::string& status,
                            const std::optional<std::string>& markdown, const std::optional<std::string>& error,
                            std::optional<std::int64_t> next_poll_at, std::int64_t now);

// One pass with this sign-in context and client; `abort`, once fired, ends its requests.
void narrative_sync(Snapshots& s, const ApiClient& account, HttpClient& http,
                    const std::shared_ptr<HttpAbort>& abort = nullptr);
// Passes until stop is requested, waiting up to 15 s (less when woken) between them.
void narrative_sync_loop(Snapshots& s, std::stop_token stop);

// Writes or replaces the session's block in the day file; failures are logged, never thrown.
void memory_file_write(const std::filesystem::path& folder, const std::string& day, const std::string& session_id,
                       const std::string& markdown);

}  // namespace vory::core
