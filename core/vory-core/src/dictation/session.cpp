#include "dictation/session.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dictation/dictionary.h"
#include "dictation/records.h"
#include "net/api.h"
#include "runtime/runtime.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

std::uint64_t ms_since(Clock& clock, MonoTime from) {
  const MonoTime now = clock.mono_now();
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

float voice_threshold_of(std::optional<float> floor) {
  if (!floor) return 0.01f;
  return std::min(0.01f, std::max(0.003f, 4.0f * *floor));
}

// Waits for the front end to insert the text into one of the program's own windows.
Task<bool> insert_in_own_window(Runtime& rt, const std::string& cleaned) {
  auto [tx, rx] = oneshot<bool>();
  rt.pending_insert_put(std::move(tx));
  rt.events().send(DictationTextEvent{cleaned});
  auto waiting = with_timeout(rt.clock(), kOwnWindowWait, rx.recv());
  auto answered = co_await std::move(waiting);
  rt.pending_insert_clear();
  co_return answered&&* answered&&** answered;
}

struct Transcript {
  bool ok = false;
  std::string text;  // the transcript, or the failure text
};

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    if (!utf8::decode_at(text, pos)) ++pos;
  }
  return std::string(text.substr(0, pos));
}

void dictation_finish_status(DictationController& controller, std::string_view outcome, std::optional<std::string> text,
                             std::optional<std::string> route) {
  controller.publish_status();
  controller.runtime().update_status_if_changed([&](RuntimeStatus& s) {
    const DictationStatus before = s.dictation;
    s.dictation.last_outcome = std::string(outcome);
    s.dictation.last_text = text ? std::optional(first_chars(*text, kLastTextChars)) : std::nullopt;
    if (route) s.dictation.route = *route;
    return !(s.dictation == before);
  });
}

Task<std::string> dictation_polish(DictationController& controller, std::string cleaned, bool cleanup, Prefs prefs) {
  Runtime& rt = controller.runtime();
  if (!cleanup || !prefs.dictation_cleanup || dictation_word_count(cleaned) < kPolishMinWords) co_return cleaned;
  const ManagedPolicy policy = controller.options().policy ? controller.options().policy() : ManagedPolicy{};
  if (policy.disable_cloud_speech.value_or(false)) co_return cleaned;
  std::optional<ApiClient> account = rt.account().account_context();
  if (!account) co_return cleaned;

  // At the deadline the request is cancelled, which stops its transfer (connection included), rather
  // than left running to the client's own limit.
  // Boxed: the race of with_timeout would flatten a bare variant into its own.
  struct Answer {
    std::variant<nlohmann::json, std::string> value;
  };
  auto request = [](ApiClient client, std::string text) -> Task<Answer> {
    // The answer is made in the handlers and returned after them: GCC mishandles co_return there.
    Answer answer;
    try {
      nlohmann::json body = {{"text", std::move(text)}, {"style", "message"}};
      auto posting = api_post_json(std::move(client), "POST", "/api/v1/chat/dictation/polish", std::move(body));
      answer.value = co_await std::move(posting);
    } catch (const ApiError& e) {
      answer.value = e.display();
    } catch (const std::exception& e) {
      if (is_abort(std::current_exception())) throw;
      answer.value = std::string(e.what());
    }
    co_return answer;
  };
  auto waiting = with_timeout(rt.clock(), kPolishDeadline, request(std::move(*account), cleaned));
  auto got = co_await std::move(waiting);
  if (!got) {
    log::info(kDictationLogTarget, "polish past its {} ms deadline; pasting the rules text", kPolishDeadline.count());
    co_return cleaned;
  }
  if (const std::string* error = std::get_if<std::string>(&got->value)) {
    log::info(kDictationLogTarget, "polish skipped: {}", *error);
    co_return cleaned;
  }
  const nlohmann::json& reply = std::get<nlohmann::json>(got->value);
  std::string text;
  if (reply.is_object()) {
    const auto it = reply.find("text");
    if (it != reply.end() && it->is_string()) text = it->get<std::string>();
  }
  std::string unwrapped = polish_unwrap(text);
  co_return unwrapped.empty() ? cleaned : unwrapped;
}

Task<void> dictation_session_run(DictationCapture capture, std::shared_ptr<DictationController> controller) {
  Runtime& rt = controller->runtime();
  Clock& clock = rt.clock();
  const asio::any_io_executor pool = rt.services().blocking_pool;
  const MonoTime session_start = clock.mono_now();
  controller->set_state("transcribing");
  const Prefs prefs = load_prefs(rt.store()).value_or(prefs_default());

  // 2. The speech gate.
  bool model_said = false;
  bool passes = false;
  const std::shared_ptr<LocalSpeechProvider>& provider = controller->provider();
  if (provider && provider->ready()) {
    try {
      auto checking =
          run_blocking(pool, [provider, samples = capture.samples] { return provider->detect_speech(samples); });
      model_said = co_await std::move(checking);
    } catch (const std::exception&) {
      if (is_abort(std::current_exception())) throw;
      model_said = true;
    }
    passes = model_said && capture.voiced_ms >= 175;
  } else {
    model_said = capture.voiced_ms >= 350;
    passes = model_said;
  }
  if (!passes) {
    log::info(kDictationLogTarget,
              "dictation: empty (no speech: {} ms held, {} ms voiced at threshold {:.4f}, speech model said {})",
              ms_since(clock, capture.started), capture.voiced_ms, voice_threshold_of(capture.noise_floor), model_said);
    capture.local_job.reset();
    capture.cloud.reset();
    dictation_finish_status(*controller, "empty", std::nullopt, std::nullopt);
    co_return;
  }

  // 3. Route and language.
  const std::string route = capture.local_job ? "local" : "cloud";
  const std::string lang = prefs.dictation_language;
  rt.update_status_if_changed([&](RuntimeStatus& s) {
    if (s.dictation.route == route) return false;
    s.dictation.route = route;
    return true;
  });

  // 4. The transcript.
  Transcript transcript;
  if (capture.local_job) {
    capture.cloud.reset();
    std::shared_ptr<LocalDictationJob> job(std::move(capture.local_job));
    try {
      auto finishing = run_blocking(pool, [job] { return job->finish(); });
      JobResult r = co_await std::move(finishing);
      transcript = {r.ok, std::move(r.text)};
    } catch (const std::exception& e) {
      if (is_abort(std::current_exception())) throw;
      transcript = {false, fmt::format("the transcription task failed: {}", e.what())};
    }
  } else if (!capture.cloud) {
    transcript = {false, "no cloud stream"};
  } else {
    auto finishing = cloud_dictation_finish(std::move(*capture.cloud), clock);
    CloudOutcome outcome = co_await std::move(finishing);
    capture.cloud.reset();
    if (CloudResult* r = std::get_if<CloudResult>(&outcome)) {
      transcript = {true, std::move(r->text)};
    } else {
      transcript = {false, std::get<std::string>(std::move(outcome))};
    }
  }
  const std::uint64_t keyup_to_text_ms = ms_since(clock, session_start);

  // 5-6. A failure, or nothing said.
  if (!transcript.ok) {
    log::warn(kDictationLogTarget, "dictation {} failed: {}", route, transcript.text);
    rt.set_error(std::string(kDictationFailed));
    dictation_finish_status(*controller, "error", std::nullopt, std::nullopt);
    co_return;
  }
  if (trim_unicode(transcript.text).empty()) {
    log::info(kDictationLogTarget, "dictation: empty (the {} transcript was blank after {} ms voiced)", route,
              capture.voiced_ms);
    dictation_finish_status(*controller, "empty", std::nullopt, std::nullopt);
    co_return;
  }

  // 7. Finishing.
  const std::string raw = std::move(transcript.text);
  const std::vector<DictionaryEntry> entries = dictionary_load(rt.store());
  std::string cleaned = dictation_rule_cleanup(raw, entries);
  auto polishing = dictation_polish(*controller, std::move(cleaned), capture.cleanup, prefs);
  cleaned = co_await std::move(polishing);
  cleaned = dictionary_apply(dictionary_compile(entries), cleaned);

  // 8. Insertion.
  controller->set_state("inserting");
  std::shared_ptr<DictationController> keep = controller;
  auto naming = run_blocking(pool, [keep] { return keep->inserter().frontmost_name(); });
  const std::optional<std::string> app = co_await std::move(naming);
  bool own = false;
  auto asking = run_blocking(pool, [keep] { return keep->inserter().frontmost_is_self(); });
  const bool self_front = co_await std::move(asking);
  if (self_front) {
    auto inserting = insert_in_own_window(rt, cleaned);
    own = co_await std::move(inserting);
  }
  DictationOutcome outcome = DictationOutcome::pasted;
  if (!own) {
    try {
      auto pasting = run_blocking(pool, [keep, cleaned] { return keep->inserter().paste(cleaned); });
      outcome = co_await std::move(pasting);
    } catch (const std::exception&) {
      if (is_abort(std::current_exception())) throw;
      outcome = DictationOutcome::copied;
    }
  }

  // 9. Summary.
  const std::size_t words = dictation_word_count(cleaned);
  log::info(kDictationLogTarget, "dictation: route {}, {} words, key-up to text {} ms, total {} ms, {}", route, words,
            keyup_to_text_ms, ms_since(clock, capture.started), dictation_outcome_text(outcome));

  // 10. Records.
  DictationHistoryRow row;
  row.raw = raw;
  row.cleaned = cleaned;
  row.app = app;
  row.lang = lang;
  row.route = route;
  row.outcome = std::string(dictation_outcome_text(outcome));
  row.keyup_to_text_ms = static_cast<std::int64_t>(keyup_to_text_ms);
  row.total_ms = static_cast<std::int64_t>(ms_since(clock, session_start));
  dictation_record(rt, row, controller->options().self_pid);

  // 11. The outcome.
  controller->set_last_dictation(cleaned);
  dictation_finish_status(*controller, dictation_outcome_text(outcome), cleaned, route);
}

}  // namespace vory::core
