#include "commands/speech_commands.h"

#include "app/speech_engine.h"
#include "input/input_setup.h"
#include "model_download.h"
#include "settings/prefs.h"
#include "speech_region.h"
#include "stt_text.h"

namespace vory::desktop {

namespace {

// The size of the European model, offered to users whose language it covers.
constexpr std::uint64_t kEuropeanModelBytes = 739'508'576;

core::Prefs current_prefs(core::Runtime& runtime) { return core::load_prefs_or_default(runtime.store()); }

Json language_options(bool european) {
  static const std::pair<const char*, const char*> kEuropean[] = {
      {"en", "English"}, {"bg", "Bulgarian"}, {"hr", "Croatian"},   {"cs", "Czech"},    {"da", "Danish"},
      {"nl", "Dutch"},   {"et", "Estonian"},  {"fi", "Finnish"},    {"fr", "French"},   {"de", "German"},
      {"el", "Greek"},   {"hu", "Hungarian"}, {"it", "Italian"},    {"lv", "Latvian"},  {"lt", "Lithuanian"},
      {"mt", "Maltese"}, {"pl", "Polish"},    {"pt", "Portuguese"}, {"ro", "Romanian"}, {"ru", "Russian"},
      {"sk", "Slovak"},  {"sl", "Slovenian"}, {"es", "Spanish"},    {"sv", "Swedish"},  {"uk", "Ukrainian"}};
  Json out = Json::array();
  for (const auto& [code, name] : kEuropean) {
    out.push_back(Json{{"code", code}, {"name", name}});
    if (!european) break;
  }
  return out;
}

Json meeting_languages() {
  static const std::pair<const char*, const char*> kMeeting[] = {
      {"en", "English"},  {"hi", "Hindi"},     {"te", "Telugu"},  {"ta", "Tamil"},
      {"kn", "Kannada"},  {"ml", "Malayalam"}, {"mr", "Marathi"}, {"bn", "Bengali"},
      {"gu", "Gujarati"}, {"pa", "Punjabi"},   {"ur", "Urdu"},    {"or", "Odia"}};
  Json out = Json::array();
  for (const auto& [code, name] : kMeeting) out.push_back(Json{{"code", code}, {"name", name}});
  return out;
}

// The host of an address, for display.
std::string host_of(std::string_view address) {
  if (auto p = address.find("://"); p != std::string_view::npos) address.remove_prefix(p + 3);
  if (auto p = address.find_first_of("/:?#"); p != std::string_view::npos) address = address.substr(0, p);
  return std::string(address);
}

Json provider_openai() {
  return Json{{"id", "openai_realtime"},
              {"name", "OpenAI"},
              {"model", "gpt-live-transcribe"},
              {"domain", "openai.com"},
              {"sends",
               "Your audio goes through Vory's server to OpenAI while you dictate. Vory keeps neither the "
               "audio nor the text."},
              {"configured", true}};
}

Json provider_eu(bool configured, const std::optional<std::string>& address) {
  return Json{{"id", "eu_hosted"},
              {"name", "EU-hosted speech"},
              {"model", "not set up"},
              {"domain", address ? host_of(*address) : std::string()},
              {"sends", "Audio would stay in the EU. Not available yet."},
              {"configured", configured}};
}

std::string trim_ascii_lower(std::string_view text) {
  std::string t = stt::trim_white_space(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

}  // namespace

Json model_status_to_json(const std::optional<stt::ModelStatus>& status) {
  if (!status) return Json(nullptr);
  return Json{{"state", status->state},
              {"done_bytes", status->done_bytes},
              {"total_bytes", status->total_bytes},
              {"required_bytes", status->required_bytes},
              {"have_bytes", status->have_bytes},
              {"reason", status->reason ? Json(*status->reason) : Json(nullptr)},
              {"loaded", status->loaded},
              {"name", status->name}};
}

Json speech_catalog(const CommandCall&, std::optional<std::string> time_zone, std::optional<std::string> locale) {
  const stt::SpeechRegion detected = stt::region_from_time_zone(time_zone, locale);
  const std::optional<stt::SpeechRegion> chosen = stt::speech_region_read(stt_data_dir_cell());
  const stt::SpeechRegion effective = stt_effective_region(chosen, detected);
  auto runtime = stt_runtime_cell();
  auto engine = stt_engine_cell();
  if (runtime) runtime->set_speech_region(stt::region_speech_url(effective, runtime->endpoints().chat_url));

  Json wanted, provider;
  if (effective != stt::SpeechRegion::Eu) {
    wanted = provider = provider_openai();
  } else {
    const std::optional<std::string> eu = stt::region_eu_speech_url();
    wanted = provider_eu(eu.has_value(), eu);
    provider = eu ? provider_eu(true, eu) : provider_openai();
  }
  std::string language = "en";
  if (runtime) {
    language = current_prefs(*runtime).dictation_language;
    if (language.empty()) language = "en";
  }
  const bool european =
      effective == stt::SpeechRegion::Eu || stt::speech_model_for_language(language) == stt::ModelId::ParakeetTdtV3;
  const bool european_installed =
      engine && stt::models_check_receipt(engine->shared().config.models, stt::ModelId::ParakeetTdtV3);
  std::optional<stt::ModelStatus> status;
  if (engine) status = stt::model_status_build(*engine);

  return Json{{"dictation", Json{{"selected", language},
                                 {"options", language_options(european)},
                                 {"suggest_european", effective == stt::SpeechRegion::Eu},
                                 {"european_bytes", kEuropeanModelBytes},
                                 {"european_installed", european_installed}}},
              {"meeting_languages", meeting_languages()},
              {"model", model_status_to_json(status)},
              {"wanted", wanted},
              {"provider", provider},
              {"region", Json{{"detected", stt::speech_region_name(detected)},
                              {"chosen", chosen ? Json(stt::speech_region_name(*chosen)) : Json(nullptr)},
                              {"effective", stt::speech_region_name(effective)},
                              {"label", stt::speech_region_label(effective)}}}};
}

shell::Response speech_region_set(const CommandCall&, std::optional<std::string> region) {
  const auto data_dir = stt_data_dir_cell();
  if (!data_dir) return shell::Response::err("not started");
  std::optional<stt::SpeechRegion> r;
  if (region && !region->empty() && *region != "auto") {
    const std::string t = trim_ascii_lower(*region);
    if (t == "eu") {
      r = stt::SpeechRegion::Eu;
    } else if (t == "in" || t == "india") {
      r = stt::SpeechRegion::India;
    } else if (t == "us") {
      r = stt::SpeechRegion::Us;
    } else if (t == "other") {
      r = stt::SpeechRegion::Other;
    } else {
      return shell::Response::err("unknown region " + *region);
    }
  }
  try {
    stt::speech_region_write(*data_dir, r);
  } catch (const stt::SttError& e) {
    return shell::Response::err(e.text());
  }
  if (r) {
    if (auto runtime = stt_runtime_cell()) {
      runtime->set_speech_region(stt::region_speech_url(*r, runtime->endpoints().chat_url));
    }
  }
  return shell::Response::ok(Json(nullptr));
}

Json speech_model_status(const CommandCall&) {
  auto engine = stt_engine_cell();
  if (!engine) return Json(nullptr);
  return model_status_to_json(stt::model_status_build(*engine));
}

shell::Response speech_model_download(const CommandCall&) {
  auto engine = stt_engine_cell();
  auto runtime = stt_runtime_cell();
  if (engine && runtime) stt::stt_apply_dictation_language(*engine, current_prefs(*runtime).dictation_language);
  if (engine && stt::engine_models_ready(*engine).kind != stt::ModelsState::Kind::Ready) {
    // A download that could only fail at once is answered with its reason, so the model row can say
    // why nothing downloads instead of waiting on a run that never began.
    if (std::optional<std::string> failure = stt::engine_download_start(engine->shared_ptr()))
      return shell::Response::err(std::move(*failure));
    return shell::Response::ok(Json(true));
  }
  return shell::Response::ok(Json(false));
}

Json speech_model_retry(const CommandCall& call) {
  auto engine = stt_engine_cell();
  bool started = false;
  if (engine && stt::engine_models_ready(*engine).kind != stt::ModelsState::Kind::Ready) {
    stt::engine_download_start(engine->shared_ptr());
    started = true;
  }
  if (std::shared_ptr<InputState> input = call.shell.try_state<InputState>()) input->controller()->publish_status();
  return started;
}

void add_speech_commands(std::vector<Command>& rows) {
  rows.push_back(command("speech_catalog", Runs::Inline, speech_catalog, arg::optional(arg::text("timeZone")),
                         arg::optional(arg::text("locale"))));
  rows.push_back(command("speech_region_set", Runs::Inline, speech_region_set, arg::optional(arg::text("region"))));
  rows.push_back(command("speech_model_status", Runs::Inline, speech_model_status));
  rows.push_back(command("speech_model_download", Runs::Inline, speech_model_download));
  rows.push_back(command("speech_model_retry", Runs::Inline, speech_model_retry));
}

}  // namespace vory::desktop
