// Streaming sessions: the core around a family's stream hooks. After every call the family's current
// transcript is split into committed text, which only ever grows by appending, and a tentative tail.
#include <cstring>
#include <exception>
#include <new>

#include "core.h"
#include "session.h"
#include "stream.h"

namespace transcribe {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t cut_to_boundary(const std::string& x, size_t pos) {
  while (pos > 0 && pos < x.size() && is_continuation(static_cast<unsigned char>(x[pos]))) --pos;
  return pos;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

size_t common_prefix(const std::string& x, const std::string& p) {
  size_t n = 0;
  while (n < x.size() && n < p.size() && x[n] == p[n]) ++n;
  return cut_to_boundary(x, n);
}

// How much of x the settled text p covers; p may carry a leading word space that x lacks.
size_t covered_by_prefix(const std::string& x, const std::string& p) {
  if (starts_with(x, p)) return p.size();
  if (!p.empty() && p[0] == ' ') {
    if (!x.empty() && x[0] == ' ') return common_prefix(x, p);
    const std::string q = p.substr(1);
    if (starts_with(x, q)) return q.size();
    return common_prefix(x, q);
  }
  return common_prefix(x, p);
}

// Counter rule: the family tells how much of its transcript is settled.
size_t covered_by_segments(const transcribe_session* s, const std::string& x, int32_t n) {
  if (s->segments.empty()) return 0;
  std::string p;
  const size_t count = std::min<size_t>(static_cast<size_t>(n), s->segments.size());
  for (size_t i = 0; i < count; ++i) p += s->segments[i].text;
  return covered_by_prefix(x, p);
}

size_t covered_by_tokens(const transcribe_session* s, const std::string& x, int32_t n) {
  std::string p;
  const size_t count = std::min<size_t>(static_cast<size_t>(n), s->tokens.size());
  for (size_t i = 0; i < count; ++i) p += s->tokens[i].text;
  return p.empty() ? 0 : covered_by_prefix(x, p);
}

size_t stable_by_counters(const transcribe_session* s, const std::string& x) {
  if (s->committed_tokens > 0) return covered_by_tokens(s, x, s->committed_tokens);
  if (s->stable_segments > 0) return covered_by_segments(s, x, s->stable_segments);
  if (s->finalized_words > 0 && static_cast<size_t>(s->finalized_words) >= s->words.size()) return x.size();
  if (s->finalized_segments > 0 && static_cast<size_t>(s->finalized_segments) >= s->segments.size()) return x.size();
  return 0;
}

size_t stable_by_history(transcribe_session* s, const std::string& x) {
  if (!s->has_result) return 0;
  const size_t depth = s->history_depth == 0 ? 3 : static_cast<size_t>(s->history_depth);
  s->history.push_back(x);
  while (s->history.size() > depth) s->history.pop_front();
  if (s->history.size() < depth) return 0;
  size_t n = s->history.front().size();
  const std::string& first = s->history.front();
  for (const std::string& h : s->history) {
    size_t k = 0;
    while (k < n && k < h.size() && h[k] == first[k]) ++k;
    n = k;
  }
  n = cut_to_boundary(first, n);
  if (n > x.size()) n = x.size();
  return cut_to_boundary(x, n);
}

}  // namespace

CommitChange stream_update_committed(transcribe_session* s, bool final_update) {
  CommitChange change;
  const std::string c0 = s->committed;
  const std::string t0 = s->tentative;
  const std::string& x = s->text;
  bool appended = false;
  if (final_update) {
    if (s->has_result) {
      if (s->stream_mode == 1 || s->committed.empty()) {
        s->committed = x;
      } else if (starts_with(x, s->committed)) {
        s->committed += x.substr(s->committed.size());
      }
      s->stable_len = x.size();
    }
    s->tentative.clear();
  } else if (!s->has_result) {
    s->tentative.clear();
  } else {
    size_t stable = 0;
    if (s->stream_mode != 1) {
      const bool counters =
          s->model != nullptr && s->model->ops != nullptr && s->model->ops->stream_rule == StreamRule::kCounters;
      stable = counters ? stable_by_counters(s, x) : stable_by_history(s, x);
    }
    const size_t s_old = cut_to_boundary(x, std::min(s->stable_len, x.size()));
    const size_t s_new = cut_to_boundary(x, std::min(stable, x.size()));
    if (s_new > s_old && s->committed.size() == s_old && starts_with(x, s->committed)) {
      s->committed.append(x, s_old, s_new - s_old);
      s->stable_len = s_new;
      appended = true;
    }
    const size_t from = cut_to_boundary(x, std::min(s->stable_len, x.size()));
    s->tentative = x.substr(from);
  }
  change.committed_changed = appended || s->committed != c0;
  change.tentative_changed = s->tentative != t0;
  return change;
}

void stream_update_progress(const transcribe_session* s, transcribe_stream_update* u, bool changed, bool settled) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s->revision;
  u->audio_ms = s->stream_clock_us / 1000;
  u->committed_ms = s->committed_us / 1000;
  u->pending_ms = settled ? 0 : (s->stream_clock_us - s->committed_us) / 1000;
}

namespace {

struct Before {
  int32_t revision;
  bool has_result;
  std::string text;
};

Before remember(const transcribe_session* s) { return Before{s->revision, s->has_result, s->text}; }

transcribe_status prepare_update(transcribe_stream_update* u) {
  if (u == nullptr) return TRANSCRIBE_OK;
  const uint64_t size = record_size(u);
  if (size < 40) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const size_t n = size < sizeof *u ? static_cast<size_t>(size) : sizeof *u;
  std::memset(reinterpret_cast<char*>(u) + 8, 0, n - 8);
  return TRANSCRIBE_OK;
}

void finish_update(transcribe_session* s, const Before& before, const CommitChange& change,
                   transcribe_stream_update* u) {
  const bool family_changed = u != nullptr && u->changed != 0;
  const bool something = before.has_result != s->has_result || before.text != s->text || change.committed_changed ||
                         change.tentative_changed || family_changed;
  if (something && s->revision == before.revision) ++s->revision;
  if (u == nullptr) return;
  const uint64_t size = record_size(u);
  u->changed = (something || family_changed || s->revision != before.revision) ? 1 : 0;
  u->revision = s->revision;
  if (size >= 41) u->committed_changed = change.committed_changed ? 1 : 0;
  if (size >= 42) u->tentative_changed = change.tentative_changed ? 1 : 0;
}

transcribe_status begin(transcribe_session* s, const transcribe_run_params* caller_run,
                        const transcribe_stream_params* caller_sp) {
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  if (transcribe_status st = read_input_record(caller_run, 68, p); st != TRANSCRIBE_OK) return st;
  p.struct_size = sizeof p;
  transcribe_stream_params sp{};
  transcribe_session_params_init(&sp);
  uint64_t sp_size = sizeof sp;
  if (caller_sp != nullptr) {
    sp_size = record_size(caller_sp);
    if (sp_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
    sp.ext = caller_sp->ext;
    if (sp_size >= 20) {
      sp.mode = caller_sp->mode;
      if (sp.mode < 0 || sp.mode > 2) return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (sp_size >= 24) {
      sp.history = caller_sp->history;
      if (sp.history > 32) return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_ARG;
  transcribe_model* model = s->model;
  if (model == nullptr || model->ops == nullptr || model->caps.streaming == 0 || model->ops->stream_begin == nullptr ||
      model->ops->stream_feed == nullptr || model->ops->stream_finalize == nullptr) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  if (transcribe_status st = run_params_check(model, p); st != TRANSCRIBE_OK) return st;
  if (p.task == TRANSCRIBE_TASK_TRANSLATE || p.task == TRANSCRIBE_TASK_INSTRUCT) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  if (p.transcript_prefix != nullptr && p.transcript_prefix[0] != '\0') {
    log_printf(kLogError, "transcribe_stream_begin: a transcript prefix is not accepted for streaming");
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (transcribe_status st = ext_record_check(model, sp.ext, kExtStream, "transcribe_stream_begin");
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = ext_record_check(model, p.ext, kExtRun, "transcribe_stream_begin"); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = run_params_adjust(model, p, false); st != TRANSCRIBE_OK) return st;
  if (model->ops->stream_validate != nullptr) {
    if (transcribe_status st = model->ops->stream_validate(s, p, sp); st != TRANSCRIBE_OK) return st;
  }
  session_result_reset(s);
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  s->aborted = s->truncated = s->repeated = false;
  s->stream_state = TRANSCRIBE_STREAM_ACTIVE;
  s->stream_mode = sp.mode;
  s->history_depth = static_cast<int32_t>(sp.history);

  s->stream_language = p.language != nullptr ? p.language : "";
  s->stream_target_language = p.target_language != nullptr ? p.target_language : "";
  s->stream_vocabulary.clear();
  for (int32_t i = 0; i < p.n_vocabulary; ++i) s->stream_vocabulary.emplace_back(p.vocabulary[i]);
  s->stream_vocabulary_ptrs.clear();
  for (const std::string& t : s->stream_vocabulary) s->stream_vocabulary_ptrs.push_back(t.c_str());
  s->stream_prompt = p.prompt != nullptr ? p.prompt : "";
  transcribe_run_params own = p;
  own.language = p.language != nullptr ? s->stream_language.c_str() : nullptr;
  own.target_language = p.target_language != nullptr ? s->stream_target_language.c_str() : nullptr;
  own.vocabulary = s->stream_vocabulary_ptrs.empty() ? nullptr : s->stream_vocabulary_ptrs.data();
  own.n_vocabulary = static_cast<int32_t>(s->stream_vocabulary_ptrs.size());
  own.prompt = p.prompt != nullptr ? s->stream_prompt.c_str() : nullptr;
  own.transcript_prefix = nullptr;

  transcribe_status st;
  try {
    st = model->ops->stream_begin(s, own, sp);
  } catch (const std::bad_alloc&) {
    s->stream_state = TRANSCRIBE_STREAM_FAILED;
    s->failure_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    throw;
  } catch (...) {
    s->stream_state = TRANSCRIBE_STREAM_FAILED;
    s->failure_status = TRANSCRIBE_ERR_BACKEND;
    throw;
  }
  if (st != TRANSCRIBE_OK) {
    s->stream_state = TRANSCRIBE_STREAM_FAILED;
    s->failure_status = st;
  }
  return st;
}

transcribe_status feed(transcribe_session* s, const float* samples, int32_t n, transcribe_stream_update* u) {
  if (transcribe_status st = prepare_update(u); st != TRANSCRIBE_OK) return st;
  if (s == nullptr || samples == nullptr || n <= 0 || s->stream_state != TRANSCRIBE_STREAM_ACTIVE) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (!samples_finite(samples, n)) return TRANSCRIBE_ERR_INVALID_ARG;
  if (s->model->ops->stream_feed == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const Before before = remember(s);
  const transcribe_status st = s->model->ops->stream_feed(s, samples, n, u);
  if (st != TRANSCRIBE_OK) {
    s->stream_state = TRANSCRIBE_STREAM_FAILED;
    s->failure_status = st;
    return st;
  }
  const CommitChange change = stream_update_committed(s, false);
  if (s->stream_mode == 1) s->stable_segments = s->finalized_words = s->finalized_segments = 0;
  finish_update(s, before, change, u);
  if (s->stream_mode == 1 && u != nullptr) u->committed_ms = 0;
  return TRANSCRIBE_OK;
}

transcribe_status finalize(transcribe_session* s, transcribe_stream_update* u) {
  if (transcribe_status st = prepare_update(u); st != TRANSCRIBE_OK) return st;
  if (s == nullptr || s->stream_state != TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_ARG;
  if (s->model->ops->stream_finalize == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const Before before = remember(s);
  transcribe_status st;
  try {
    st = s->model->ops->stream_finalize(s, u);
  } catch (...) {
    if (u != nullptr) u->final = 1;
    throw;
  }
  if (u != nullptr) u->final = 1;
  if (st != TRANSCRIBE_OK) {
    s->stream_state = TRANSCRIBE_STREAM_FAILED;
    s->failure_status = st;
    return st;
  }
  const CommitChange change = stream_update_committed(s, true);
  finish_update(s, before, change, u);
  s->stream_state = TRANSCRIBE_STREAM_FINALIZED;
  return TRANSCRIBE_OK;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* params,
                                          const transcribe_stream_params* stream_params) {
  return api_guard("transcribe_stream_begin", [&] { return begin(session, params, stream_params); });
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                                         transcribe_stream_update* update) {
  return api_guard("transcribe_stream_feed", [&] { return feed(session, samples, n_samples, update); });
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  return api_guard("transcribe_stream_finalize", [&] { return finalize(session, update); });
}

void transcribe_stream_reset(transcribe_session* session) {
  api_guard_teardown("transcribe_stream_reset", [&] {
    if (session == nullptr) return;
    std::exception_ptr held;
    try {
      if (session->model != nullptr && session->model->ops != nullptr && session->model->ops->stream_reset != nullptr) {
        session->model->ops->stream_reset(session);
      }
    } catch (...) {
      held = std::current_exception();
    }
    session_result_reset(session);
    session->stream_state = TRANSCRIBE_STREAM_IDLE;
    session->aborted = false;
    if (held) std::rethrow_exception(held);
  });
}

int32_t transcribe_stream_state(const transcribe_session* session) {
  return session != nullptr ? session->stream_state : 0;
}

transcribe_status transcribe_stream_text(const transcribe_session* s, transcribe_stream_snapshot* out) {
  return output_record_accessor("transcribe_stream_text", true, out, 64, [&](transcribe_stream_snapshot& local) {
    if (s != nullptr && s->has_result) {
      local.text = s->text.c_str();
      local.text_len = s->text.size();
      local.committed = s->committed.c_str();
      local.committed_len = s->committed.size();
      local.tentative = s->tentative.c_str();
      local.tentative_len = s->tentative.size();
      local.stable_len = std::min<uint64_t>(s->text.size(), s->stable_len);
    } else {
      local.text = local.committed = local.tentative = "";
    }
  });
}

}  // extern "C"
