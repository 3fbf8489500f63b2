#include "langid.h"

#include <algorithm>
#include <cmath>

#include "core.h"

namespace transcribe {

transcribe_status langid_label_table_load(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                          const std::vector<std::string>& aliases, const char* label,
                                          LangidLabelTable& out) {
  if (codes.empty() || codes.size() != names.size()) {
    log_printf(kLogError, "%s: label table: %zu codes vs %zu names", label, codes.size(), names.size());
    return TRANSCRIBE_ERR_GGUF;
  }
  auto fail = [&](const char* what, const std::string& text) {
    log_printf(kLogError, "%s: label table: %s '%s'", label, what, text.c_str());
    return TRANSCRIBE_ERR_GGUF;
  };
  std::map<std::string, int32_t> index;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i].empty()) return fail("empty code at index", std::to_string(i));
    if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return fail("duplicate code", codes[i]);
  }
  for (const std::string& a : aliases) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == a.size()) return fail("malformed alias (want alias=code)", a);
    const std::string alias = a.substr(0, eq);
    const std::string target = a.substr(eq + 1);
    auto it = index.find(target);
    if (it == index.end() || codes[static_cast<size_t>(it->second)] != target) {
      return fail("alias names an unknown code", a);
    }
    if (index.count(alias) != 0) return fail("alias collides with a code or another alias", a);
    index.emplace(alias, it->second);
  }
  out.codes = codes;
  out.names = names;
  out.index = std::move(index);
  return TRANSCRIBE_OK;
}

namespace {

const LangidOps* langid_ops_of(const transcribe_model* m) {
  return m != nullptr && m->ops != nullptr ? m->ops->langid_ops : nullptr;
}

transcribe_status langid_init(transcribe_model* model, const transcribe_langid_session_params* caller,
                              transcribe_langid_session** out) {
  return role_session_init(model, TRANSCRIBE_ROLE_LANGID, langid_ops_of, caller, out,
                           [&](const LangidOps& ops) { return ops.create(model); });
}

struct ReleaseOnExit {
  SessionCore* s;
  ~ReleaseOnExit() { s->release_run_state(); }
};

transcribe_status langid_run(transcribe_langid_session* s, const float* samples, int32_t n,
                             const transcribe_langid_params* caller) {
  if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (!samples_finite(samples, n)) return TRANSCRIBE_ERR_INVALID_ARG;
  transcribe_langid_params p{};
  p.struct_size = sizeof p;
  if (transcribe_status st = read_input_record(caller, 20, p); st != TRANSCRIBE_OK) return st;
  const LangidOps* ops = langid_ops_of(s->model);
  if (ops == nullptr) return TRANSCRIBE_ERR_WRONG_ROLE;
  const LangidLabelTable* table = ops->labels(s->model);
  if (table == nullptr) return TRANSCRIBE_ERR_BACKEND;
  const size_t L = table->codes.size();
  std::vector<uint8_t> allowed(L, p.allowed == nullptr ? 1 : 0);
  if (p.allowed == nullptr) {
    if (p.n_allowed != 0) return TRANSCRIBE_ERR_INVALID_ARG;
  } else {
    if (p.n_allowed <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    for (int32_t i = 0; i < p.n_allowed; ++i) {
      if (p.allowed[i] == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    }
    for (int32_t i = 0; i < p.n_allowed; ++i) {
      auto it = table->index.find(p.allowed[i]);
      if (it == table->index.end()) {
        log_printf(kLogWarn, "transcribe_langid_run: unknown language '%s'", p.allowed[i]);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
      }
      allowed[static_cast<size_t>(it->second)] = 1;
    }
  }
  const int32_t used = n < kLangidMaxSamples ? n : kLangidMaxSamples;
  if (used < kLangidMinSamples) return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
  s->results.clear();
  s->allowed_mass = 0.0f;
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  ReleaseOnExit release{s};
  std::vector<float> logits;
  if (transcribe_status st = ops->run(s, samples, used, logits); st != TRANSCRIBE_OK) return st;
  if (logits.size() != L) {
    log_printf(kLogError, "transcribe_langid_run: %zu logits for %zu labels", logits.size(), L);
    return TRANSCRIBE_ERR_BACKEND;
  }
  for (float v : logits) {
    if (!std::isfinite(v)) {
      log_printf(kLogError, "transcribe_langid_run: non-finite logit");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  auto softmax = [&](bool only_allowed) {
    std::vector<double> prob(L, 0.0);
    double mx = -INFINITY;
    for (size_t i = 0; i < L; ++i) {
      if (!only_allowed || allowed[i]) mx = std::max(mx, static_cast<double>(logits[i]));
    }
    double sum = 0.0;
    for (size_t i = 0; i < L; ++i) {
      if (only_allowed && !allowed[i]) continue;
      prob[i] = std::exp(static_cast<double>(logits[i]) - mx);
      sum += prob[i];
    }
    for (double& v : prob) v /= sum;
    return prob;
  };
  const std::vector<double> full = softmax(false);
  const std::vector<double> restricted = softmax(true);
  bool all = true;
  double mass = 0.0;
  for (size_t i = 0; i < L; ++i) {
    if (!allowed[i]) {
      all = false;
      continue;
    }
    mass += full[i];
    s->results.push_back({static_cast<int32_t>(i), static_cast<float>(restricted[i]), logits[i]});
  }
  std::stable_sort(s->results.begin(), s->results.end(), [](const auto& a, const auto& b) { return a.prob > b.prob; });
  s->allowed_mass = all ? 1.0f : static_cast<float>(mass);
  return TRANSCRIBE_OK;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_langid_session_init(transcribe_model* model,
                                                 const transcribe_langid_session_params* params,
                                                 transcribe_langid_session** out) {
  return api_guard_init(
      "transcribe_langid_session_init", out, [&] { return langid_init(model, params, out); },
      transcribe_langid_session_free);
}

void transcribe_langid_session_free(transcribe_langid_session* session) {
  api_guard_teardown("transcribe_langid_session_free", [&] { delete session; });
}

transcribe_status transcribe_langid_run(transcribe_langid_session* session, const float* samples, int32_t n_samples,
                                        const transcribe_langid_params* params) {
  return api_guard("transcribe_langid_run", [&] { return langid_run(session, samples, n_samples, params); });
}

transcribe_status transcribe_langid_result_info(const transcribe_langid_session* s, transcribe_langid_result* out) {
  return output_record_accessor("transcribe_langid_result_info", s != nullptr, out, 16,
                                [&](transcribe_langid_result& local) {
                                  local.n_results = static_cast<uint32_t>(s->results.size());
                                  local.allowed_mass = s->allowed_mass;
                                });
}

transcribe_status transcribe_langid_label_info(const transcribe_langid_session* s, int32_t position,
                                               transcribe_langid_label* out) {
  return output_record_accessor("transcribe_langid_label_info", true, out, 40, [&](transcribe_langid_label& local) {
    if (s == nullptr || position < 0 || static_cast<size_t>(position) >= s->results.size()) return;
    const auto& e = s->results[static_cast<size_t>(position)];
    local.label = e.label;
    local.prob = e.prob;
    local.logit = e.logit;
    const LangidOps* ops = langid_ops_of(s->model);
    const LangidLabelTable* table = ops != nullptr ? ops->labels(s->model) : nullptr;
    if (table != nullptr && e.label >= 0 && static_cast<size_t>(e.label) < table->codes.size()) {
      local.code = table->codes[static_cast<size_t>(e.label)].c_str();
      local.name = table->names[static_cast<size_t>(e.label)].c_str();
    }
  });
}

}  // extern "C"
