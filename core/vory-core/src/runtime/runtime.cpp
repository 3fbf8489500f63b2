#include "runtime.h"

#include "dictation/dictionary.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "audio/unlisted_segments.h"
#include "backfill/backfill.h"
#include "meetings/calendar.h"
#include "meetings/detection_loop.h"
#include "recording/silence_watchdog.h"
#include "recording/level_meter.h"
#include "meetings/nudges.h"
#include "store/sessions.h"
#include "snapshots/start.h"
#include "task_activity/suggest.h"
#include "vory/base/ascii.h"
#include "vory/base/env.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

constexpr std::string_view kTarget = kRuntimeLogTarget;

// ---- start-up steps ----

void end_cut_off_sessions(Store& store, std::int64_t now_ms) {
  for (const SessionRow& row : store_list_sessions(store)) {
    if (row.status != session_status::kRecording && row.status != session_status::kPaused) continue;
    log::warn(kTarget, "session {} was cut off; ending it and uploading what was saved", row.id);
    store_set_session_status(store, row.id, session_status::kEnded, now_ms);
  }
}

void migrate_old_default_shortcuts(Store& store) {
  try {
    if (store_get_kv(store, kMigratedMarkerKey)) return;
  } catch (const std::exception&) {
    // Whether it ran before is unknown; a later start tries again.
    log::warn_caught(kTarget, "shortcut migration: reading {}", kMigratedMarkerKey);
    return;
  }
  if (std::optional<Prefs> prefs = load_prefs(store)) {
    bool changed = false;
    if (prefs->dictation_key == "right_ctrl") {
      prefs->dictation_key = "left_ctrl";
      changed = true;
    }
    if (prefs->ask_shortcut == "CommandOrControl+;") {
      prefs->ask_shortcut = "Control+Space";
      changed = true;
    }
    if (changed) {
      log::info(kTarget, "prefs: moved the old default keys to Left Control and Control+Space");
      try {
        store_put_kv(store, kPrefsKey, prefs_save(*prefs));
      } catch (const std::exception& e) {
        // The old keys keep working; the move is tried again at the next start since the marker
        // below is only written when this ran.
        log::warn(kTarget, "prefs: saving the moved keys failed: {}", e.what());
      }
    }
  }
  try {
    store_put_kv(store, kMigratedMarkerKey, "1");
  } catch (const std::exception& e) {
    log::warn(kTarget, "prefs: writing {} failed: {}", kMigratedMarkerKey, e.what());
  }
}

RuntimeStatus initial_status(const std::string& version, const Prefs& prefs) {
  RuntimeStatus s;
  s.version = version;
  s.shortcuts.dictation_key = prefs.dictation_key;
  s.shortcuts.handsfree_shortcut = prefs.handsfree_shortcut;
  s.shortcuts.ask_shortcut = prefs.ask_shortcut;
  s.shortcuts.capture_shortcut = prefs.capture_shortcut;
  return s;
}

// European codes the multilingual on-device model covers.
constexpr std::array<std::string_view, 25> kEuropeanCodes = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                                             "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                                             "ro", "ru", "sk", "sl", "es", "sv", "uk"};

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(items[i]).dump();
  }
  return out + "]";
}

}  // namespace

// ---- the runtime --------------------------------------------------------------------------------------

Runtime::Runtime(MonoTime start_instant, std::filesystem::path data_dir, std::string version, RuntimeServices services,
                 std::shared_ptr<Store> store, Endpoints endpoints, RuntimeStatus initial, Prefs prefs,
                 std::optional<CardState> cards, SilenceBlock silence, Sender<IngestMessage> ingest_tx,
                 std::shared_ptr<Snapshots> snapshots)
    : data_dir_(std::move(data_dir)),
      version_(std::move(version)),
      services_(std::move(services)),
      store_(std::move(store)),
      endpoints_(std::move(endpoints)),
      start_instant_(start_instant),
      state_(watch_channel<RuntimeStatus>(std::move(initial)).first),
      prefs_(watch_channel<Prefs>(std::move(prefs)).first),
      events_(broadcast_channel<RuntimeEvent>(kRuntimeEventCapacity)),
      ingest_tx_(std::move(ingest_tx)),
      known_folders_(services_.known_folders ? services_.known_folders
                                             : std::shared_ptr<platform::KnownFolders>(platform::make_known_folders())),
      snapshots_(std::move(snapshots)),
      cards_(Cards::Setup{*services_.clock, store_, state_, calendar_}, std::move(cards)),
      account_(Account::Setup{services_, store_, endpoints_, version_, state_, ingest_tx_,
                              [this](std::optional<ApiClient> a) {
                                if (snapshots_) snapshots_->set_account(std::move(a));
                              }}),
      recorder_(Recorder::Setup{services_, store_, data_dir_, state_, events_, ingest_tx_, level_signal_, account_,
                                cards_, calendar_, silence,
                                [this] {
                                  set_compiled_dictionary(std::make_shared<const CompiledDictionary>(
                                      dictionary_compile(dictionary_load(*store_))));
                                },
                                [this](PostMeetingInput input) {
                                  suggest_tasks_after_meeting(input);
                                  start_post_meeting(std::move(input));
                                },
                                snapshots_}) {}

Runtime::~Runtime() = default;

Task<std::shared_ptr<Runtime>> Runtime::open(std::filesystem::path data_dir, std::string version,
                                             RuntimeServices services) {
  Clock& clock = *services.clock;
  const MonoTime start_instant = clock.mono_now();

  // 1. The data folder.
  {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) throw Error(fmt::format("creating the data folder {}: {}", data_dir.string(), ec.message()));
  }

  // 2. vory.db with its schema.
  const std::filesystem::path db_path = data_dir / kStoreFileName;
  if (db_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) throw Error(fmt::format("creating {}: {}", db_path.parent_path().string(), ec.message()));
  }
  std::shared_ptr<Store> store = Store::open(db_path);

  // 3. Sessions a crash left running. Their segments are on disk; the uploader sends the missing ones
  // of every ended session, so ending them here is all the repair there is.
  end_cut_off_sessions(*store, clock.now_ms());
  // Segment files whose row a failed insert left out are registered, so their audio is uploaded too.
  register_unlisted_segments(*store);

  // 4. Backend addresses.
  Endpoints endpoints = endpoints_from_env(services.builtin_endpoints);
  log::info(kTarget, "endpoints {}", endpoints_debug(endpoints));

  // 5. Old default shortcuts, once.
  migrate_old_default_shortcuts(*store);

  // 6. The status holder's first value.
  const Prefs prefs = load_prefs_or_default(*store);
  RuntimeStatus initial = initial_status(version, prefs);

  // 7. The ingest channel.
  auto [ingest_tx, ingest_rx] = unbounded_channel<IngestMessage>();

  // 8. Card state.
  std::optional<CardState> cards = card_state_read(*store, clock.now_ms());

  // 9. Silence timeout.
  SilenceBlock silence;
  silence.timeout_ms = silence_timeout_ms(load_prefs(*store), env_utf8("VORY_SILENCE_MINUTES"));
  silence.grace_ms = kSilenceGraceMs;

  // 10. The meeting memory folder: Vory/memory in the home folder. Without a home folder there is none;
  // the files are not written into whatever folder the program happens to run in.
  std::filesystem::path memory_dir;
  try {
    std::shared_ptr<platform::KnownFolders> folders =
        services.known_folders ? services.known_folders
                               : std::shared_ptr<platform::KnownFolders>(platform::make_known_folders());
    memory_dir = folders->home() / "Vory" / "memory";
  } catch (const std::exception& e) {
    log::warn(kTarget, "snapshots: no home folder for the meeting memory files: {}", e.what());
  }

  // 11. The snapshot store and its threads; the runtime goes on without them when the store fails.
  SnapshotsRunning snapshots;
  try {
    SnapshotsStart start;
    start.data_dir = data_dir;
    start.memory_dir = std::move(memory_dir);
    start.capture = services.window_capture ? services.window_capture : platform::make_x11_window_capture();
    start.reader = services.text_reader ? services.text_reader : platform::make_tesseract_reader();
    start.clock = services.clock;
    // The threads wait on the system clock: their waits are not the runtime's timers that tests move
    // and count.
    start.sleep_clock = &SystemClock::instance();
    start.blocking_pool = services.blocking_pool;
    snapshots = snapshots_start(std::move(start));
  } catch (const std::exception& e) {
    log::warn(kTarget, "snapshots unavailable: {}", e.what());
  }

  // 12-14. Preferences holder, event channel, the record.
  std::shared_ptr<Runtime> rt(new Runtime(start_instant, std::move(data_dir), std::move(version), std::move(services),
                                          std::move(store), std::move(endpoints), std::move(initial), prefs,
                                          std::move(cards), silence, std::move(ingest_tx), snapshots.snapshots));
  rt->self_ = rt;
  rt->snapshot_threads_ = std::move(snapshots.threads);

  // 15. Workers.
  spawn_detached(rt->services_.executor, transcript_ingest(rt, std::move(ingest_rx)));
  spawn_detached(rt->services_.executor, silence_watchdog(rt));
  spawn_detached(rt->services_.executor, level_meter_task(rt));
  spawn_detached(rt->services_.executor, detection_loop(rt));
  spawn_detached(rt->services_.executor, calendar_poll(rt));
  spawn_detached(rt->services_.executor, nudge_engine(rt));
  spawn_detached(rt->services_.executor, Account::restore(rt->account_handle()));
  // On the system clock: its sleeps are not the runtime's timers that tests move and count.
  rt->backfill_ = backfill_start(rt->store_, SystemClock::instance(), rt->known_folders_);

  co_return rt;
}

void Runtime::start_post_meeting(PostMeetingInput input) {
  std::shared_ptr<Runtime> self = self_.lock();
  if (!self || !post_meeting_sessions_.insert(input.session_id)) return;
  spawn_detached(services_.executor, process_meeting_notes(std::move(self), std::move(input)));
}

void Runtime::suggest_tasks_after_meeting(const PostMeetingInput& input) {
  // A fallback title names only a platform and a time, which points to no task.
  const std::string& title = input.local_title;
  if (title.starts_with("Meeting at ")) return;
  if (input.platform_label && title.starts_with(*input.platform_label + ", ")) return;
  std::shared_ptr<Runtime> self = self_.lock();
  if (!self) return;
  spawn_detached(services_.executor, task_suggest_pass(std::move(self), MeetingEvidence{title}));
}

void Runtime::set_error(std::optional<std::string> message) {
  state_.send_modify([&](RuntimeStatus& s) { s.error = std::move(message); });
}

void Runtime::set_capture_status(std::optional<VideoCapture> video) {
  state_.send_if_modified([&](RuntimeStatus& s) {
    if (s.capture.video == video) return false;
    s.capture.video = std::move(video);
    return true;
  });
}

void Runtime::set_shortcut_status(std::string active, bool fallback) {
  state_.send_if_modified([&](RuntimeStatus& s) {
    if (s.shortcuts.ask_shortcut_active == active && s.shortcuts.ask_shortcut_fallback == fallback) return false;
    s.shortcuts.ask_shortcut_active = std::move(active);
    s.shortcuts.ask_shortcut_fallback = fallback;
    return true;
  });
}

bool Runtime::is_signed_in() const {
  const RuntimeStatus s = status();
  return s.auth.status == auth_status::kSignedIn || s.auth.status == auth_status::kOffline;
}

bool Runtime::detect_notify(const std::string& key, std::uint64_t now_ms) {
  MutexLock lock(detect_notified_mutex_);
  if (auto it = detect_notified_.find(key); it != detect_notified_.end() && now_ms - it->second < kDetectNotifyEveryMs)
    return false;
  // Entries older than the hour can no longer hold a card back; dropping them keeps the map bounded.
  std::erase_if(detect_notified_, [&](const auto& e) { return now_ms - e.second >= kDetectNotifyEveryMs; });
  detect_notified_[key] = now_ms;
  return true;
}

void Runtime::end_snapshot_reading() { snapshots_end_reading(snapshot_threads_); }

std::shared_ptr<platform::PresenceProbe> Runtime::presence_hook() const {
  MutexLock lock(presence_mutex_);
  return presence_hook_;
}

void Runtime::set_presence_hook(std::shared_ptr<platform::PresenceProbe> probe) {
  MutexLock lock(presence_mutex_);
  presence_hook_ = std::move(probe);
}

std::shared_ptr<platform::AudioSessions> Runtime::audio_sessions() {
  MutexLock lock(meeting_layers_mutex_);
  if (!audio_sessions_) {
    audio_sessions_ = services_.audio_sessions ? services_.audio_sessions : platform::make_pulse_audio_sessions();
  }
  return audio_sessions_;
}

std::shared_ptr<platform::WindowList> Runtime::window_list() {
  MutexLock lock(meeting_layers_mutex_);
  if (!window_list_) window_list_ = services_.window_list ? services_.window_list : platform::make_x11_window_list();
  return window_list_;
}

void Runtime::set_speech_region(std::optional<std::string> address) {
  if (address) {
    // '/' is one byte that never occurs inside a multi-byte UTF-8 sequence, so cutting bytes is exact.
    while (!address->empty() && address->back() == '/') address->pop_back();
    if (address->empty()) address.reset();
  }
  MutexLock lock(speech_mutex_);
  speech_region_ = std::move(address);
}

std::optional<std::string> Runtime::speech_region() const {
  MutexLock lock(speech_mutex_);
  return speech_region_;
}

std::shared_ptr<const CompiledDictionary> Runtime::compiled_dictionary() const {
  MutexLock lock(dictionary_mutex_);
  return compiled_dictionary_;
}

void Runtime::set_compiled_dictionary(std::shared_ptr<const CompiledDictionary> compiled) {
  MutexLock lock(dictionary_mutex_);
  compiled_dictionary_ = std::move(compiled);
}

void Runtime::set_clipboard_writer(ClipboardWriter writer) {
  ClipboardWriter previous;
  {
    MutexLock lock(clipboard_writer_mutex_);
    previous = std::exchange(clipboard_writer_, std::move(writer));
  }
}

Runtime::ClipboardWriter Runtime::clipboard_writer() const {
  MutexLock lock(clipboard_writer_mutex_);
  return clipboard_writer_;
}

void Runtime::pending_insert_put(OneshotSender<bool> sender) {
  std::optional<OneshotSender<bool>> previous;
  {
    MutexLock lock(pending_insert_mutex_);
    previous = std::exchange(pending_insert_, std::move(sender));
  }
}

bool Runtime::pending_insert_answer(bool ok) {
  std::optional<OneshotSender<bool>> waiting;
  {
    MutexLock lock(pending_insert_mutex_);
    waiting = std::exchange(pending_insert_, std::nullopt);
  }
  return waiting && waiting->send(ok);
}

void Runtime::pending_insert_clear() {
  std::optional<OneshotSender<bool>> dropped;
  MutexLock lock(pending_insert_mutex_);
  dropped = std::exchange(pending_insert_, std::nullopt);
}

std::shared_ptr<Account> Runtime::account_handle() {
  std::shared_ptr<Runtime> self = self_.lock();
  if (!self) return nullptr;
  return std::shared_ptr<Account>(self, &account_);
}

void Runtime::sign_in_with_token(std::string token, std::optional<std::string> device_id) {
  std::shared_ptr<Account> account = account_handle();
  if (!account) return;
  spawn_detached(services_.executor, Account::sign_in(std::move(account), std::move(token), std::move(device_id)));
}

void Runtime::migrate_language_prefs(bool european_model_installed) {
  std::optional<std::string> text;
  try {
    text = store_get_kv(store(), kPrefsKey);
  } catch (const std::exception&) {
    log::warn_caught(kTarget, "language migration: reading {}", kPrefsKey);
    return;
  }
  if (!text) return;
  nlohmann::json doc;
  try {
    doc = json::parse(*text);
  } catch (const Error&) {
    return;
  }
  if (!doc.is_object()) return;

  bool changed = false;
  if (auto it = doc.find("languages"); it != doc.end()) {
    nlohmann::json old = std::move(*it);
    doc.erase(it);
    if (!doc.contains("meeting_languages")) doc["meeting_languages"] = std::move(old);
    changed = true;
  }
  if (!doc.contains("dictation_language")) {
    std::string language = "en";
    auto it = doc.find("meeting_languages");
    if (european_model_installed && it != doc.end() && it->is_array()) {
      for (const nlohmann::json& entry : *it) {
        if (!entry.is_string()) continue;
        const std::string entry_text = entry.get<std::string>();
        const std::string code = ascii_lower(std::string_view(entry_text).substr(0, entry_text.find_first_of("_-")));
        if (code.size() == 2 && std::find(kEuropeanCodes.begin(), kEuropeanCodes.end(), code) != kEuropeanCodes.end()) {
          language = code;
          break;
        }
      }
    }
    doc["dictation_language"] = language;
    changed = true;
  }
  if (!changed) return;

  const std::string migrated = json::dump_compact(doc);
  try {
    store_put_kv(store(), kPrefsKey, migrated);
  } catch (const std::exception& e) {
    // The running program still follows the migrated values; the next start migrates again.
    log::warn(kTarget, "prefs: saving the language settings failed: {}", e.what());
  }
  Prefs prefs;
  try {
    prefs = prefs_from_json(migrated);
  } catch (const std::exception&) {
    return;
  }
  log::info(kTarget, "prefs: dictation language {}, meeting languages {}", prefs.dictation_language,
            debug_list(prefs.meeting_languages));
  publish_prefs(std::move(prefs));
}

// ---- sign-in entries ---------------------------------------------------------------------------------

Task<void> runtime_sign_in(std::shared_ptr<Runtime> runtime, std::string token, std::optional<std::string> device_id) {
  std::shared_ptr<Account> account(runtime, &runtime->account());
  auto run = Account::sign_in(std::move(account), std::move(token), std::move(device_id));
  co_await std::move(run);
}

Task<void> runtime_sign_out(std::shared_ptr<Runtime> runtime) {
  if (runtime->recorder().recording_held()) {
    runtime->set_error(std::string(kSignOutWhileRecording));
    co_return;
  }
  std::shared_ptr<Account> account(runtime, &runtime->account());
  auto run = Account::sign_out(std::move(account));
  co_await std::move(run);
}

void runtime_set_connection(Runtime& runtime, std::optional<SignedInConnection> connection) {
  runtime.account().set_connection(std::move(connection));
}

}  // namespace vory::core
