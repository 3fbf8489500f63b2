#pragma once
// The model download: fetches the models the engine needs and lacks from the model hub, in ranged
// pieces, resuming from ".partial" files, and installs each through models_install.
//
// One run fetches, in order, the voice-activity model, the language identifier and the chosen speech
// model, skipping every model whose receipt verifies. An installed file without a receipt is re-hashed
// instead of fetched, a complete ".partial" is installed without a request. Progress goes into the
// engine's status fields; a failure ends as `last_error`, a success starts the model loader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_shared.h"
#include "stt_error.h"

namespace vory::stt {

// A broken connection costs at most the rest of one piece, and resuming needs nothing but the
// ".partial" length.
inline constexpr std::uint64_t kDownloadPieceBytes = 8u << 20;
// Each read of the body is at most this long and is followed by a progress record, so the front end's
// byte count moves smoothly.
inline constexpr std::size_t kDownloadReadBytes = 64u << 10;
// Three failed attempts in a row on one piece end the run; between them the thread waits.
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::chrono::seconds kDownloadRetryPause{2};
inline constexpr std::chrono::seconds kDownloadConnectTimeout{15};
// The longest wait for a response head, and for each read of the body.
inline constexpr std::chrono::seconds kDownloadWaitLimit{300};

// The environment variable naming the model hub's base address, and the built-in address.
inline constexpr std::string_view kHubUrlEnv = "VORY_STT_HUB_URL";
inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";

// The hub base address: VORY_STT_HUB_URL when set and not blank, else the built-in address; never
// ends with "/".
std::string model_hub_base_url();

// hub + "/" + repo + "/resolve/" + revision + "/" + file.
std::string models_download_url(std::string_view hub_base_url, const ModelEntry& entry);

// The host of an address for messages: after the first "://" up to the next "/" (or a further "://"),
// or "the server" when there is no "://".
std::string models_error_host(std::string_view address);

// An error of the HTTP client: its own text and the texts of its causes, outermost first.
struct HttpClientError {
  std::vector<std::string> chain;  // at least one text
  bool timed_out = false;          // the error or one of its causes is a time-out
};

// A Network error naming the host, with a detail a user can read ("the connection timed out", "the
// name couldn't be looked up (DNS)", ...).
SttError models_describe_error(std::string_view address, const HttpClientError& error);

// The download thread's body: one run, then the end-of-run bookkeeping (status, last_error, loader).
void models_download(EngineShared& shared);
inline void models_download(const std::shared_ptr<EngineShared>& shared) { models_download(*shared); }

// The failure a run would meet before fetching a byte (a model it needs has no pinned revision and
// digest in this build), or none.
std::optional<SttError> models_download_refusal(EngineShared& shared);

// Starts the "vory-stt-download" thread unless one runs; returns at once. Clears `last_error`.
// When the run could only fail at once (models_download_refusal), no thread starts: the failure's
// message is logged, kept as `last_error` and returned. None otherwise.
// A thread that cannot be created leaves no run marked as running and throws vory::Error. The shared
// state owns the thread.
std::optional<std::string> engine_download_start(EngineShared& shared);
inline std::optional<std::string> engine_download_start(const std::shared_ptr<EngineShared>& shared) {
  return engine_download_start(*shared);
}

}  // namespace vory::stt
