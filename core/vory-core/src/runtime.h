// The Runtime: the one core object, opened once at start-up. It owns the store, the backend addresses,
// the status holder and the preferences holder, the signed-in connection and the small locked slots
// that the core's workers share; every worker and command holds a clone of the shared handle.
//
// Locks (each taken on its own and never held across a wait, apart from the nesting named below):
//   status holder       its own read/write lock inside the watch channel; watchers woken after unlock
//   prefs holder        the same kind, holding Prefs
//   signin_mutex_       the token being validated and the sign-in generation (outer)
//   connection_mutex_   the signed-in connection (inner to signin_mutex_ only)
//   saved_token_mutex_  the token known to be in the credential store
//   recording_mutex_    the running recording
//   starting_mutex_     whether a recording start is under way
//   silence_mutex_      the silence block
//   cards_mutex_        the card state
//   speech_mutex_       the cloud speech address of the chosen region
//   live_local_mutex_   the on-device live transcription provider
// The start/stop lock (start_stop_) is the one lock held across waits: a start or a stop holds it for
// its whole run, so the two never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/fixture.h"
#include "ingest.h"
#include "net/api.h"
#include "net/gemini_live.h"
#include "policy.h"
#include "prefs.h"
#include "runtime_status.h"
#include "session_events.h"
#include "store.h"
#include "timeline_pump.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/base/sync.h"
#include "vory/platform/audio.h"
#include "vory/platform/credential_store.h"

namespace vory::core {

inline constexpr std::string_view kRuntimeLogTarget = "vory_core::runtime";

// ---- endpoints ----------------------------------------------------------------------------------------

// The build's own addresses; a build without them falls back to the local development defaults.
struct EndpointBuiltins {
  std::optional<std::string> api_url;
  std::optional<std::string> web_url;
  std::optional<std::string> stream_url;
  std::optional<std::string> auth_url;
};

inline constexpr std::string_view kFallbackApiUrl = "http://localhost:8000";
inline constexpr std::string_view kMeetingStreamPath = "/api/v1/meetings/stream";

// Settles the five addresses from VORY_API_URL, VORY_WEB_URL, VORY_CHAT_API_URL, VORY_STREAM_URL and
// VORY_AUTH_URL, the built-in values and the fallbacks; no address ends with "/".
Endpoints endpoints_from_env(const EndpointBuiltins& builtins);
// "https://" -> "wss://", "http://" -> "ws://", then the meeting-stream path.
std::string derived_stream_url(std::string_view api_url);
// Endpoints { api_url: "…", stream_url: "…", web_url: "…", auth_url: "…", chat_url: "…" }
std::string endpoints_debug(const Endpoints& endpoints);

// ---- preferences and the silence timeout --------------------------------------------------------------

// The stored preferences, or the defaults when the key is absent or unreadable.
Prefs load_prefs_or_default(Store& store);

inline constexpr std::int64_t kDefaultSilenceTimeoutMs = 1'200'000;
inline constexpr std::int64_t kSilenceGraceMs = 300'000;
// VORY_SILENCE_MINUTES as milliseconds: the whole text must be a decimal number of minutes, not
// negative, finite and small enough to count in milliseconds; nothing otherwise.
std::optional<std::int64_t> silence_minutes_override_ms(std::string_view text);
// The stored silence_minutes (1200 s without stored prefs), replaced by a valid override.
std::int64_t silence_timeout_ms(const std::optional<Prefs>& stored, const std::optional<std::string>& env_text);

// The silence watchdog's block. Codes: 0 off, 1 watching, 2 paused, 3 asking whether to go on.
struct SilenceBlock {
  int code = 0;
  std::optional<std::int64_t> deadline_ms;
  std::int64_t timeout_ms = kDefaultSilenceTimeoutMs;
  std::int64_t grace_ms = kSilenceGraceMs;
  std::int64_t last_voice_ms = 0;  // start of the current silent stretch
};

// ---- card state ---------------------------------------------------------------------------------------

// What the nudge engine remembers across runs, stored under kv `cards`.
struct CardState {
  std::uint64_t installed_ms = 0;
  std::uint64_t last_promo_ms = 0;
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> backoff;
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> nudge_ignores;
  std::map<std::string, std::uint64_t> fired;
  bool operator==(const CardState&) const = default;
};
inline constexpr std::string_view kCardStateKey = "cards";
// The five fields as an object (unknown keys ignored) or as an array in order; nothing for anything else.
std::optional<CardState> card_state_parse(std::string_view text);
// The stored state, else the default; an installed_ms of 0 becomes now_ms.
CardState card_state_load(Store& store, std::int64_t now_ms);

// ---- events, the connection, the recording slot -------------------------------------------------------

// The front-end events of the core, carried on the runtime's broadcast channel.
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

// Present exactly while a token is accepted. Removing or replacing it drops the session-event sender
// (the meeting stream ends with its last sender) and aborts the uploader.
struct SignedInConnection {
  ApiClient account;
  std::optional<SessionEventSender> events;
  std::shared_ptr<Notify> uploader_wake;
  TaskHandle<void> uploader_task;
};

// The running recording and what a start is asked for; defined with the recording's start.
struct ActiveRecording;
struct StartRequest;
struct StartOutcome;

// Why a recording stops; the name is logged and sent with `recording:finished`.
enum class StopReason : std::uint8_t { user, silence, server, quit };
std::string_view stop_reason_name(StopReason reason);

// What the on-device live transcription gives for one channel: called with a chunk's start (16 kHz
// samples) and its samples, it answers the results of that chunk.
using LocalLiveSink = std::function<std::vector<LiveMessage>(std::uint64_t start, std::span<const std::int16_t>)>;
// Installed by the local speech engine when it starts; asked once per channel at every recording start.
using LiveLocalProvider = std::function<std::optional<LocalLiveSink>(int channel)>;

// ---- the runtime --------------------------------------------------------------------------------------

// What the setup step plugs in.
struct RuntimeServices {
  asio::any_io_executor executor;       // the async runtime's tasks run here
  asio::any_io_executor blocking_pool;  // backend requests run here
  Clock* clock = &SystemClock::instance();
  std::shared_ptr<platform::CredentialStore> credentials;
  EndpointBuiltins builtin_endpoints;
  // Microphone and system audio; the PulseAudio host when none is given.
  std::shared_ptr<platform::AudioHost> audio_host;
  // The pace of the fixture source; real time when none is given.
  std::shared_ptr<FixtureClock> fixture_clock;
  // Starts the timeline pump's thread.
  ThreadStarter thread_starter = default_thread_starter();
};

inline constexpr std::chrono::seconds kSignInRetry{20};
inline constexpr std::string_view kSignOutWhileRecording = "Stop the recording before signing out.";
inline constexpr std::string_view kPrefsSaveFailed = "Vory couldn't save your settings. Try again.";
inline constexpr std::string_view kMigratedMarkerKey = "prefs.migrated.r3";
inline constexpr std::string_view kDeviceIdKey = "device_id";

class Runtime {
 public:
  // Opens the data folder and vory.db, ends cut-off sessions, settles the addresses, migrates old
  // default shortcuts, loads the preferences and the card state and starts the core's workers. Must run
  // on the executor of `services`. The first fatal error is thrown unchanged.
  static Task<std::shared_ptr<Runtime>> open(std::filesystem::path data_dir, std::string version,
                                             RuntimeServices services);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Store& store() const { return *store_; }
  const std::shared_ptr<Store>& store_handle() const { return store_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Endpoints& endpoints() const { return endpoints_; }
  const std::string& version() const { return version_; }
  Clock& clock() const { return *services_.clock; }
  const RuntimeServices& services() const { return services_; }
  // The monotonic instant at which the opening began.
  MonoTime start_instant() const { return start_instant_; }

  // ---- status ----
  RuntimeStatus status() const { return state_.borrow(); }
  // A watcher for which the current status counts as seen.
  WatchReceiver<RuntimeStatus> status_watcher() const { return state_.subscribe(); }
  // Changes the status and always wakes the watchers.
  template <typename F>
  void update_status(F&& f) {
    state_.send_modify(std::forward<F>(f));
  }
  // For writers that run often: f returns whether it changed anything; only then are watchers woken.
  template <typename F>
  bool update_status_if_changed(F&& f) {
    return state_.send_if_modified(std::forward<F>(f));
  }
  // Always wakes the watchers, also when the sentence is the same as now.
  void set_error(std::optional<std::string> message);
  void set_capture_status(std::optional<VideoCapture> video);
  void set_shortcut_status(std::string active, bool fallback);
  // Sign-in status exactly signed_in or offline.
  bool is_signed_in() const;

  // ---- preferences ----
  Prefs prefs() const { return prefs_.borrow(); }
  // A follower for which the current preferences count as seen.
  WatchReceiver<Prefs> prefs_watch() const { return prefs_.subscribe(); }
  // Replaces the current preferences and wakes every follower; the value changes whether or not any
  // follower is subscribed.
  void publish_prefs(Prefs prefs) { prefs_.send(std::move(prefs)); }
  // Brings an older stored document up to the current language fields, once per start.
  void migrate_language_prefs(bool european_model_installed);

  // ---- slots ----
  SilenceBlock silence() const;
  template <typename F>
  auto with_silence(F&& f) {
    std::lock_guard lock(silence_mutex_);
    return std::forward<F>(f)(silence_);
  }
  CardState card_state() const;
  // Copy of the signed-in account context; none while signed out.
  std::optional<ApiClient> account_context() const;
  // The token equals the one being validated or the signed-in one.
  bool same_session(std::string_view token) const;
  // A recording is held, a start is under way, or the recording state is not idle.
  bool recording_busy() const;
  bool recording_held() const;
  void set_speech_region(std::optional<std::string> address);
  std::optional<std::string> speech_region() const;

  BroadcastSender<RuntimeEvent>& events() { return events_; }

  // Signs in with a handed-over token as a task of its own; returns at once.
  void sign_in_with_token(std::string token, std::optional<std::string> device_id);

  // ---- recording ----
  // The one entry of every start: serialised with stops, refuses a second recording with "already
  // recording", and turns a failure into an idle status showing the sentence.
  Task<StartOutcome> start_recording(StartRequest request);
  // Ends the running recording, if any; never fails.
  Task<void> stop_recording(StopReason reason);
  void pause();
  void resume();
  // Hands the finished session on to what follows a meeting.
  void finish_session(const std::string& session_id, const std::optional<std::string>& status_title,
                      const std::optional<std::string>& platform, std::int64_t started_at_ms);
  // Runs f(ActiveRecording*) under the recording slot's lock (nullptr without a recording).
  template <typename F>
  auto with_recording(F&& f) const {
    std::lock_guard lock(recording_mutex_);
    return std::forward<F>(f)(recording_.get());
  }
  // Clones of what the signed-in connection holds; none while signed out.
  std::optional<SessionEventSender> session_events() const;
  std::shared_ptr<Notify> uploader_wake() const;

  Sender<IngestMessage> ingest_sender() const { return ingest_tx_; }
  // Woken when a capture that the level meter shows starts or resumes.
  const std::shared_ptr<Notify>& level_signal() const { return level_signal_; }
  // Written by dictation while it captures audio.
  std::atomic<bool>& dictation_capturing() { return dictation_capturing_; }
  std::atomic<float>& dictation_level() { return dictation_level_; }
  void set_live_local_provider(LiveLocalProvider provider);
  bool has_live_local_provider() const;

 private:
  Runtime(MonoTime start_instant, std::filesystem::path data_dir, std::string version, RuntimeServices services,
          std::shared_ptr<Store> store, Endpoints endpoints, RuntimeStatus initial, Prefs prefs, CardState cards,
          SilenceBlock silence, Sender<IngestMessage> ingest_tx);
  std::shared_ptr<platform::AudioHost> audio_host();

  friend class SignIn;
  friend struct RecordingSteps;

  Task<StartOutcome> start_session(StartRequest request);

  std::weak_ptr<Runtime> self_;
  const std::filesystem::path data_dir_;
  const std::string version_;
  const RuntimeServices services_;
  const std::shared_ptr<Store> store_;
  const Endpoints endpoints_;
  const MonoTime start_instant_;

  WatchSender<RuntimeStatus> state_;
  WatchSender<Prefs> prefs_;
  BroadcastSender<RuntimeEvent> events_;

  // The token whose check runs, tagged with the generation of its run; the newest run is the only one
  // whose answer may change anything.
  struct Validation {
    std::string token;
    std::uint64_t generation = 0;
  };
  mutable std::mutex signin_mutex_;
  std::optional<Validation> validating_;  // guarded by signin_mutex_
  std::uint64_t signin_generation_ = 0;   // guarded by signin_mutex_

  mutable std::mutex connection_mutex_;
  std::optional<SignedInConnection> connection_;  // guarded by connection_mutex_

  mutable std::mutex saved_token_mutex_;
  std::optional<std::string> saved_token_;  // guarded by saved_token_mutex_

  mutable std::mutex recording_mutex_;
  std::shared_ptr<ActiveRecording> recording_;  // guarded by recording_mutex_
  mutable std::mutex starting_mutex_;
  bool starting_ = false;  // guarded by starting_mutex_
  AsyncMutex start_stop_;

  mutable std::mutex silence_mutex_;
  SilenceBlock silence_;  // guarded by silence_mutex_

  mutable std::mutex cards_mutex_;
  CardState cards_;  // guarded by cards_mutex_

  mutable std::mutex speech_mutex_;
  std::optional<std::string> speech_region_;  // guarded by speech_mutex_

  Sender<IngestMessage> ingest_tx_;
  std::shared_ptr<Notify> level_signal_ = std::make_shared<Notify>();
  std::atomic<bool> dictation_capturing_{false};
  std::atomic<float> dictation_level_{0.0f};
  mutable std::mutex live_local_mutex_;
  LiveLocalProvider live_local_provider_;  // guarded by live_local_mutex_
  std::mutex audio_host_mutex_;
  std::shared_ptr<platform::AudioHost> audio_host_;  // guarded by audio_host_mutex_; made on first use
  // The backfill walk's thread, last so that it is stopped and joined before anything it uses goes.
  std::shared_ptr<void> backfill_;
};

// ---- command bodies -----------------------------------------------------------------------------------

// A front-end command's answer: a JSON value, or the sentence the front end shows.
struct RuntimeReply {
  std::optional<nlohmann::ordered_json> value;
  std::string error;
  bool is_ok() const { return value.has_value(); }
};

// The `prefs` argument could not be read as preferences; what() is the reader's message.
class PrefsArgumentError : public Error {
 public:
  using Error::Error;
};

// `prefs_set`: saves the whole record (the policy's overlay applied), applies the silence timeout,
// publishes the record and the shortcut texts, and answers the settings view. Throws
// PrefsArgumentError for an unreadable argument; answers kPrefsSaveFailed (changing nothing) when the
// record cannot be saved.
RuntimeReply prefs_set(Runtime& runtime, const nlohmann::json& prefs_arg, const PolicySources& policy_sources);

// `snapshot`: the status in its JSON form.
nlohmann::ordered_json snapshot_command(const Runtime& runtime);

}  // namespace vory::core
