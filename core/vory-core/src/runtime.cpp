#include "runtime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "backfill/backfill.h"
#include "commands.h"
#include "level_meter.h"
#include "recording.h"
#include "sessions.h"
#include "signin.h"
#include "vory/base/env.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

constexpr std::string_view kTarget = kRuntimeLogTarget;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// ---- card state ----

std::optional<std::uint64_t> read_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> read_u32(const nlohmann::json& v) {
  auto n = read_u64(v);
  if (!n || *n > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

bool read_pair_map(const nlohmann::json& v, std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, pair] : v.items()) {
    if (!pair.is_array() || pair.size() != 2) return false;
    auto count = read_u32(pair[0]);
    auto at = read_u64(pair[1]);
    if (!count || !at) return false;
    out[key] = {*count, *at};
  }
  return true;
}

bool read_time_map(const nlohmann::json& v, std::map<std::string, std::uint64_t>& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, at] : v.items()) {
    auto n = read_u64(at);
    if (!n) return false;
    out[key] = *n;
  }
  return true;
}

bool read_card_fields(const nlohmann::json& installed, const nlohmann::json& promo, const nlohmann::json& backoff,
                      const nlohmann::json& ignores, const nlohmann::json& fired, CardState& out) {
  auto i = read_u64(installed);
  auto p = read_u64(promo);
  if (!i || !p) return false;
  out.installed_ms = *i;
  out.last_promo_ms = *p;
  return read_pair_map(backoff, out.backoff) && read_pair_map(ignores, out.nudge_ignores) &&
         read_time_map(fired, out.fired);
}

// ---- start-up steps ----

void end_cut_off_sessions(Store& store, std::int64_t now_ms) {
  for (const SessionRow& row : store_list_sessions(store)) {
    if (row.status != session_status::kRecording && row.status != session_status::kPaused) continue;
    log::warn(kTarget, "session {} was cut off; ending it and uploading what was saved", row.id);
    store_set_session_status(store, row.id, session_status::kEnded, now_ms);
  }
}

void migrate_old_default_shortcuts(Store& store) {
  if (store_get_kv(store, kMigratedMarkerKey)) return;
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

// ---- endpoints ----------------------------------------------------------------------------------------

std::string derived_stream_url(std::string_view api_url) {
  std::string url = replace_all(std::string(api_url), "https://", "wss://");
  url = replace_all(std::move(url), "http://", "ws://");
  return url + std::string(kMeetingStreamPath);
}

Endpoints endpoints_from_env(const EndpointBuiltins& builtins) {
  Endpoints e;
  e.api_url = env_or_default("VORY_API_URL", view(builtins.api_url), kFallbackApiUrl);
  const std::string derived = derived_stream_url(e.api_url);
  e.web_url = env_or_default("VORY_WEB_URL", view(builtins.web_url), builtins.web_url.value_or(""));
  e.chat_url = env_or_default("VORY_CHAT_API_URL", std::nullopt, e.web_url);
  e.stream_url = env_or_default("VORY_STREAM_URL", view(builtins.stream_url), derived);
  e.auth_url = env_or_default("VORY_AUTH_URL", view(builtins.auth_url), e.api_url);
  return e;
}

std::string endpoints_debug(const Endpoints& e) {
  auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  return fmt::format("Endpoints {{ api_url: {}, stream_url: {}, web_url: {}, auth_url: {}, chat_url: {} }}",
                     q(e.api_url), q(e.stream_url), q(e.web_url), q(e.auth_url), q(e.chat_url));
}

// ---- preferences and silence --------------------------------------------------------------------------

Prefs load_prefs_or_default(Store& store) { return load_prefs(store).value_or(prefs_default()); }

std::optional<std::int64_t> silence_minutes_override_ms(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double minutes = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), minutes);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  const double seconds = minutes * 60.0;
  // Milliseconds are kept in a signed 64-bit count; anything beyond is no usable duration.
  if (!std::isfinite(seconds) || seconds < 0 || seconds * 1000.0 >= 9.2e18) return std::nullopt;
  const double whole = std::floor(seconds);
  const auto fraction_ms = static_cast<std::int64_t>(std::floor((seconds - whole) * 1000.0));
  return static_cast<std::int64_t>(whole) * 1000 + fraction_ms;
}

std::int64_t silence_timeout_ms(const std::optional<Prefs>& stored, const std::optional<std::string>& env_text) {
  std::int64_t ms = stored ? static_cast<std::int64_t>(stored->silence_minutes) * 60'000 : kDefaultSilenceTimeoutMs;
  if (env_text) {
    if (auto o = silence_minutes_override_ms(*env_text)) ms = *o;
  }
  return ms;
}

// ---- card state ---------------------------------------------------------------------------------------

std::optional<CardState> card_state_parse(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = json::parse_strict(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  CardState state;
  if (doc.is_object()) {
    static constexpr std::array<const char*, 5> kFields = {"installed_ms", "last_promo_ms", "backoff", "nudge_ignores",
                                                           "fired"};
    for (const char* f : kFields) {
      if (!doc.contains(f)) return std::nullopt;
    }
    if (!read_card_fields(doc["installed_ms"], doc["last_promo_ms"], doc["backoff"], doc["nudge_ignores"], doc["fired"],
                          state))
      return std::nullopt;
    return state;
  }
  if (doc.is_array() && doc.size() == 5) {
    if (!read_card_fields(doc[0], doc[1], doc[2], doc[3], doc[4], state)) return std::nullopt;
    return state;
  }
  return std::nullopt;
}

CardState card_state_load(Store& store, std::int64_t now_ms) {
  CardState state;
  if (auto text = store_get_kv(store, kCardStateKey)) {
    if (auto parsed = card_state_parse(*text)) state = std::move(*parsed);
  }
  if (state.installed_ms == 0) state.installed_ms = static_cast<std::uint64_t>(now_ms);
  return state;
}

// ---- the runtime --------------------------------------------------------------------------------------

Runtime::Runtime(MonoTime start_instant, std::filesystem::path data_dir, std::string version, RuntimeServices services,
                 std::shared_ptr<Store> store, Endpoints endpoints, RuntimeStatus initial, Prefs prefs, CardState cards,
                 SilenceBlock silence, Sender<IngestMessage> ingest_tx)
    : data_dir_(std::move(data_dir)),
      version_(std::move(version)),
      services_(std::move(services)),
      store_(std::move(store)),
      endpoints_(std::move(endpoints)),
      start_instant_(start_instant),
      state_(watch_channel<RuntimeStatus>(std::move(initial)).first),
      prefs_(watch_channel<Prefs>(std::move(prefs)).first),
      events_(broadcast_channel<RuntimeEvent>(kRuntimeEventCapacity)),
      silence_(silence),
      cards_(std::move(cards)),
      ingest_tx_(std::move(ingest_tx)) {}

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
  CardState cards = card_state_load(*store, clock.now_ms());

  // 9. Silence timeout.
  SilenceBlock silence;
  silence.timeout_ms = silence_timeout_ms(load_prefs(*store), env_utf8("VORY_SILENCE_MINUTES"));
  silence.grace_ms = kSilenceGraceMs;

  // 12-14. Preferences holder, event channel, the record.
  std::shared_ptr<Runtime> rt(new Runtime(start_instant, std::move(data_dir), std::move(version), std::move(services),
                                          std::move(store), std::move(endpoints), std::move(initial), prefs,
                                          std::move(cards), silence, std::move(ingest_tx)));
  rt->self_ = rt;

  // 15. Workers.
  spawn_detached(rt->services_.executor, transcript_ingest(rt, std::move(ingest_rx)));
  spawn_detached(rt->services_.executor, level_meter_task(rt));
  spawn_detached(rt->services_.executor, session_device_task(rt));
  // On the system clock: its sleeps are not the runtime's timers that tests move and count.
  rt->backfill_ = backfill_start(rt->store_, SystemClock::instance());

  co_return rt;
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

SilenceBlock Runtime::silence() const {
  std::lock_guard lock(silence_mutex_);
  return silence_;
}

CardState Runtime::card_state() const {
  std::lock_guard lock(cards_mutex_);
  return cards_;
}

std::optional<ApiClient> Runtime::account_context() const {
  std::lock_guard lock(connection_mutex_);
  if (!connection_) return std::nullopt;
  return connection_->account;
}

bool Runtime::same_session(std::string_view token) const {
  {
    std::lock_guard lock(signin_mutex_);
    if (validating_ && validating_->token == token) return true;
  }
  std::lock_guard lock(connection_mutex_);
  return connection_ && connection_->account.token == token;
}

bool Runtime::recording_held() const {
  std::lock_guard lock(recording_mutex_);
  return recording_ != nullptr;
}

bool Runtime::recording_busy() const {
  if (recording_held()) return true;
  {
    std::lock_guard lock(starting_mutex_);
    if (starting_) return true;
  }
  const RuntimeStatus s = status();
  return !s.recording.state.empty() && s.recording.state != "idle";
}

void Runtime::set_speech_region(std::optional<std::string> address) {
  if (address) {
    // '/' is one byte that never occurs inside a multi-byte UTF-8 sequence, so cutting bytes is exact.
    while (!address->empty() && address->back() == '/') address->pop_back();
    if (address->empty()) address.reset();
  }
  std::lock_guard lock(speech_mutex_);
  speech_region_ = std::move(address);
}

std::optional<std::string> Runtime::speech_region() const {
  std::lock_guard lock(speech_mutex_);
  return speech_region_;
}

void Runtime::sign_in_with_token(std::string token, std::optional<std::string> device_id) {
  std::shared_ptr<Runtime> self = self_.lock();
  if (!self) return;
  spawn_detached(services_.executor, runtime_sign_in(std::move(self), std::move(token), std::move(device_id)));
}

std::optional<SessionEventSender> Runtime::session_events() const {
  std::lock_guard lock(connection_mutex_);
  if (!connection_) return std::nullopt;
  return connection_->events;
}

std::shared_ptr<Notify> Runtime::uploader_wake() const {
  std::lock_guard lock(connection_mutex_);
  if (!connection_) return nullptr;
  return connection_->uploader_wake;
}

void Runtime::set_live_local_provider(LiveLocalProvider provider) {
  std::lock_guard lock(live_local_mutex_);
  live_local_provider_ = std::move(provider);
}

bool Runtime::has_live_local_provider() const {
  std::lock_guard lock(live_local_mutex_);
  return static_cast<bool>(live_local_provider_);
}

std::shared_ptr<platform::AudioHost> Runtime::audio_host() {
  std::lock_guard lock(audio_host_mutex_);
  if (!audio_host_) audio_host_ = services_.audio_host ? services_.audio_host : platform::make_pulse_audio_host();
  return audio_host_;
}

void Runtime::migrate_language_prefs(bool european_model_installed) {
  std::optional<std::string> text = store_get_kv(store(), kPrefsKey);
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
        std::string code = entry.get<std::string>();
        code = code.substr(0, code.find_first_of("_-"));
        for (char& c : code) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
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

// ---- command bodies -----------------------------------------------------------------------------------

RuntimeReply prefs_set(Runtime& runtime, const nlohmann::json& prefs_arg, const PolicySources& policy_sources) {
  Prefs effective;
  try {
    effective = prefs_from_json(prefs_arg.dump());
  } catch (const std::exception& e) {
    throw PrefsArgumentError(e.what());
  }
  const ManagedPolicy policy = policy_load(policy_sources);
  policy_overlay_prefs(policy, effective);
  const Prefs old = load_prefs(runtime.store()).value_or(prefs_default());

  try {
    store_put_kv(runtime.store(), kPrefsKey, prefs_save(effective));
  } catch (const std::exception& e) {
    // Applying settings that are not saved would have them vanish at the next start while the page
    // shows them as kept; the user is told and nothing changes.
    log::warn(kTarget, "prefs: saving the settings failed: {}", e.what());
    return RuntimeReply{std::nullopt, std::string(kPrefsSaveFailed)};
  }

  if (effective.silence_minutes != old.silence_minutes && !env_utf8("VORY_SILENCE_MINUTES")) {
    const std::int64_t now = runtime.clock().now_ms();
    runtime.with_silence([&](SilenceBlock& b) {
      b.timeout_ms = static_cast<std::int64_t>(effective.silence_minutes) * 60'000;
      if (b.code == 3 && effective.silence_minutes == 0) {
        b.code = 1;
        b.last_voice_ms = now;
      } else if (b.code == 1) {
        b.last_voice_ms = now;
      }
    });
  }

  runtime.publish_prefs(effective);

  runtime.update_status_if_changed([&](RuntimeStatus& s) {
    ShortcutStatus& k = s.shortcuts;
    if (k.dictation_key == effective.dictation_key && k.handsfree_shortcut == effective.handsfree_shortcut &&
        k.ask_shortcut == effective.ask_shortcut && k.capture_shortcut == effective.capture_shortcut)
      return false;
    k.dictation_key = effective.dictation_key;
    k.handsfree_shortcut = effective.handsfree_shortcut;
    k.ask_shortcut = effective.ask_shortcut;
    k.capture_shortcut = effective.capture_shortcut;
    return true;
  });

  return RuntimeReply{prefs_view(policy, effective, runtime.version()), {}};
}

nlohmann::ordered_json snapshot_command(const Runtime& runtime) { return runtime_status_json(runtime.status()); }

}  // namespace vory::core
