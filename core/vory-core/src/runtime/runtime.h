// The Runtime: the one core object, opened once at start-up. It owns the store, the backend addresses,
// the shared channels (the status and preferences holders, the front-end events, the ingest channel)
// and the parts: the recorder, the account and the cards. Every worker and command holds a clone of the
// shared handle; the parts reach each other through small interfaces, never through this header.
//
// Every lock of the runtime, by owner (each named and annotated where it is declared). Each is taken on
// its own and never held across a wait, apart from the start/stop lock and the nesting named here:
//   Runtime   the status holder's read/write lock (inside the watch channel; watchers woken after
//             unlock), the preferences holder's (the same kind), speech_mutex_ (the cloud speech address)
//   Account   signin_mutex_ (the token being validated and the sign-in generation; outer),
//             connection_mutex_ (the signed-in connection; inner to signin_mutex_ only),
//             saved_token_mutex_ (the token known to be in the credential store)
//   Recorder  start_stop_ (an asynchronous mutex held by a start or a stop for its whole run, waits
//             included), recording_mutex_ (the running recording and whether a start is under way),
//             silence_mutex_ (the silence block), live_local_mutex_ (the on-device live transcription
//             provider), audio_host_mutex_ (the audio host, made on first use)
//   Cards     mutex_ (the card block: the cards, the detected meeting, the card state)
//   Calendar  CalendarEvents::mutex_ (the calendar's events)
//   Runtime   detect_notified_mutex_, presence_mutex_, meeting_layers_mutex_,
//             dictionary_mutex_, clipboard_writer_mutex_, pending_insert_mutex_: their one field each;
//             PostMeetingSessions::mutex_ (the sessions whose notes are awaited)
// A recording's own pieces lock themselves: SegmentSlot::mutex (the segment writer) and
// LineCounter::mutex (the transcript numbering), in recording.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meetings/calendar.h"
#include "meetings/cards.h"
#include "dictation/cleanup.h"
#include "account/endpoints.h"
#include "recording/ingest.h"
#include "meetings/post_meeting.h"
#include "settings/prefs.h"
#include "recording/recording.h"
#include "runtime_events.h"
#include "runtime_services.h"
#include "runtime_status.h"
#include "account/signin.h"
#include "snapshots/snapshots.h"
#include "store/store.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/base/sync.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/audio_sessions.h"
#include "vory/platform/presence.h"
#include "vory/platform/window_list.h"

namespace vory::core {

// A meeting with the same application and title gets at most one new detected card in this time.
inline constexpr std::uint64_t kDetectNotifyEveryMs = 3'600'000;

inline constexpr std::string_view kSignOutWhileRecording = "Stop the recording before signing out.";
inline constexpr std::string_view kMigratedMarkerKey = "prefs.migrated.r3";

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

  // ---- parts ----
  Recorder& recorder() { return recorder_; }
  const Recorder& recorder() const { return recorder_; }
  Account& account() { return account_; }
  const Account& account() const { return account_; }
  Cards& cards() { return cards_; }
  const Cards& cards() const { return cards_; }
  // The account as a handle that keeps the whole runtime alive, for the account's own tasks.
  std::shared_ptr<Account> account_handle();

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

  // ---- calendar ----
  CalendarEvents& calendar() { return calendar_; }
  const CalendarEvents& calendar() const { return calendar_; }
  std::vector<Event> calendar_events() const { return calendar_.get(); }
  void set_calendar_events(std::vector<Event> events) { calendar_.set(std::move(events)); }
  std::size_t calendar_event_count() const { return calendar_.size(); }

  // ---- meeting detection and presence ----
  // Records that a new detected card may go up for `key`, unless one went up less than an hour ago.
  bool detect_notify(const std::string& key, std::uint64_t now_ms);
  std::shared_ptr<platform::PresenceProbe> presence_hook() const;
  void set_presence_hook(std::shared_ptr<platform::PresenceProbe> probe);
  std::shared_ptr<platform::AudioSessions> audio_sessions();
  std::shared_ptr<platform::WindowList> window_list();

  // ---- shared channels and slots ----
  BroadcastSender<RuntimeEvent>& events() { return events_; }
  Sender<IngestMessage> ingest_sender() const { return ingest_tx_; }
  // Woken when a capture that the level meter shows starts or resumes.
  const std::shared_ptr<Notify>& level_signal() const { return level_signal_; }
  // Written by dictation while it captures audio.
  std::atomic<bool>& dictation_capturing() { return dictation_capturing_; }
  std::atomic<float>& dictation_level() { return dictation_level_; }
  void set_speech_region(std::optional<std::string> address);
  std::optional<std::string> speech_region() const;

  const platform::KnownFolders& known_folders() const { return *known_folders_; }

  // ---- dictation slots ----
  // The dictionary transcript ingest applies to every line; replaced whole at each recording start and
  // on every saved dictionary, so a line is cleaned with one list or the other, never a mix.
  std::shared_ptr<const CompiledDictionary> compiled_dictionary() const;
  void set_compiled_dictionary(std::shared_ptr<const CompiledDictionary> compiled);
  // The clipboard writer the input side installs: nothing on success, else the failure's text.
  using ClipboardWriter = std::function<std::optional<std::string>(std::string_view)>;
  void set_clipboard_writer(ClipboardWriter writer);
  // None before the input side installed one.
  ClipboardWriter clipboard_writer() const;
  // A dictation session waiting for the front end to insert its text puts its answer's sender here;
  // a sender already there is dropped (its session then sees no answer).
  void pending_insert_put(OneshotSender<bool> sender);
  // Completes the waiting session's answer; false when nothing waits.
  bool pending_insert_answer(bool ok);
  void pending_insert_clear();

  // Signs in with a handed-over token as a task of its own; returns at once.
  void sign_in_with_token(std::string token, std::optional<std::string> device_id);

  // ---- snapshots ----
  // None when the snapshot store did not open.
  const std::shared_ptr<Snapshots>& snapshots() const { return snapshots_; }
  // Ends the snapshot side's text reading (the frame being read is finished) before the program exits.
  void end_snapshot_reading();

  // ---- after a meeting ----
  PostMeetingSessions& post_meeting_sessions() { return post_meeting_sessions_; }
  // Starts waiting for the meeting's notes, unless that wait already runs for the session.
  void start_post_meeting(PostMeetingInput input);
  // Matches the finished meeting's title to the user's tasks, in a task of its own.
  void suggest_tasks_after_meeting(const PostMeetingInput& input);

 private:
  Runtime(MonoTime start_instant, std::filesystem::path data_dir, std::string version, RuntimeServices services,
          std::shared_ptr<Store> store, Endpoints endpoints, RuntimeStatus initial, Prefs prefs,
          std::optional<CardState> cards, SilenceBlock silence, Sender<IngestMessage> ingest_tx,
          std::shared_ptr<Snapshots> snapshots);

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
  Sender<IngestMessage> ingest_tx_;
  const std::shared_ptr<Notify> level_signal_ = std::make_shared<Notify>();
  std::atomic<bool> dictation_capturing_{false};
  std::atomic<float> dictation_level_{0.0f};

  mutable Mutex speech_mutex_;
  std::optional<std::string> speech_region_ VORY_GUARDED_BY(speech_mutex_);

  mutable Mutex dictionary_mutex_;
  std::shared_ptr<const CompiledDictionary> compiled_dictionary_ VORY_GUARDED_BY(dictionary_mutex_);
  mutable Mutex clipboard_writer_mutex_;
  ClipboardWriter clipboard_writer_ VORY_GUARDED_BY(clipboard_writer_mutex_);
  Mutex pending_insert_mutex_;
  std::optional<OneshotSender<bool>> pending_insert_ VORY_GUARDED_BY(pending_insert_mutex_);

  mutable Mutex detect_notified_mutex_;
  std::map<std::string, std::uint64_t> detect_notified_ VORY_GUARDED_BY(detect_notified_mutex_);

  mutable Mutex presence_mutex_;
  std::shared_ptr<platform::PresenceProbe> presence_hook_ VORY_GUARDED_BY(presence_mutex_);

  // The two layers are made on first use.
  Mutex meeting_layers_mutex_;
  std::shared_ptr<platform::AudioSessions> audio_sessions_ VORY_GUARDED_BY(meeting_layers_mutex_);
  std::shared_ptr<platform::WindowList> window_list_ VORY_GUARDED_BY(meeting_layers_mutex_);

  const std::shared_ptr<platform::KnownFolders> known_folders_;

  PostMeetingSessions post_meeting_sessions_;
  const std::shared_ptr<Snapshots> snapshots_;

  // The calendar's events, read by the cards' refresh, so made before them.
  CalendarEvents calendar_;
  // The parts, built after the channels they are handed; the recorder holds the account's link.
  Cards cards_;
  Account account_;
  Recorder recorder_;
  // The backfill walk's thread, last so that it is stopped and joined before anything it uses goes.
  std::shared_ptr<void> backfill_;
  // The snapshot threads, stopped and joined first.
  std::shared_ptr<void> snapshot_threads_;
};

// Checks the token with the backend and, when it is accepted, installs the connection.
Task<void> runtime_sign_in(std::shared_ptr<Runtime> runtime, std::string token, std::optional<std::string> device_id);
// Signs out unless a recording is held (then the status error says why and nothing changes).
Task<void> runtime_sign_out(std::shared_ptr<Runtime> runtime);
// Installs a connection, or removes the current one with none.
void runtime_set_connection(Runtime& runtime, std::optional<SignedInConnection> connection);

}  // namespace vory::core
