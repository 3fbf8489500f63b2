// moss's prompt (prefix, one placeholder per audio vector with decimal time markers between them, suffix),
// the suffix that carries hot words, and the parser of the time and speaker tags the model writes.
#include <cmath>
#include <cstdio>
#include <limits>

#include "core.h"
#include "moss.h"

namespace transcribe {
namespace moss {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void close_turn(MossTurn& open, bool& is_open, int64_t end, std::vector<MossTurn>& turns) {
  if (!is_open) return;
  open.end = end;
  turns.push_back(std::move(open));
  open = MossTurn{};
  is_open = false;
}

}  // namespace

void moss_append_audio_block(const MossHparams& hp, int32_t t, std::vector<int32_t>& tokens,
                             std::vector<int32_t>& audio) {
  tokens.clear();
  audio.clear();
  auto placeholders = [&](int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      audio.push_back(static_cast<int32_t>(tokens.size()));
      tokens.push_back(hp.audio_token_id);
    }
  };
  const int32_t c = hp.time_marker_every_seconds;
  if (hp.enable_time_marker == 0 || t <= 0 || c <= 0) {
    placeholders(std::max(t, 0));
    return;
  }
  const auto per = static_cast<int64_t>(static_cast<float>(c) * hp.audio_tokens_per_second);
  if (per < 1 || !(hp.audio_tokens_per_second > 0.0f)) {
    placeholders(t);
    return;
  }
  const auto seconds = static_cast<int64_t>(static_cast<float>(t) / hp.audio_tokens_per_second);
  int64_t placed = 0;
  for (int64_t mark = c; mark <= seconds; mark += c) {
    const int64_t target = std::min<int64_t>(mark / c * per, t);
    if (target > placed) {
      placeholders(target - placed);
      placed = target;
    }
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(mark));
    for (const char* p = digits; *p != '\0'; ++p) tokens.push_back(hp.digit_tokens[static_cast<size_t>(*p - '0')]);
  }
  if (t - placed > 0) placeholders(t - placed);
}

void moss_build_prompt(const MossHparams& hp, int32_t t, const std::vector<int32_t>* suffix, std::vector<int32_t>& out,
                       std::vector<int32_t>& audio_positions) {
  out = hp.prompt_prefix_tokens;
  std::vector<int32_t> block, audio;
  moss_append_audio_block(hp, t, block, audio);
  const auto prefix = static_cast<int32_t>(out.size());
  audio_positions.clear();
  for (int32_t i : audio) audio_positions.push_back(prefix + i);
  out.insert(out.end(), block.begin(), block.end());
  const std::vector<int32_t>& tail = suffix != nullptr ? *suffix : hp.prompt_suffix_tokens;
  out.insert(out.end(), tail.begin(), tail.end());
}

transcribe_status moss_build_hotword_suffix(const MossModel& m, const transcribe_run_params* p, int32_t budget,
                                            std::vector<int32_t>& suffix, int32_t& hotword_tokens) {
  const MossHparams& hp = m.hp;
  suffix = hp.prompt_suffix_tokens;
  hotword_tokens = 0;
  const std::vector<std::string> terms = run_params_vocabulary(p);
  if (terms.empty()) return TRANSCRIBE_OK;
  // The lead byte of a three-byte character from U+4000 to U+9FFF marks a Chinese instruction.
  bool cjk = false;
  const std::string& ins = hp.prompt_instruction;
  for (size_t i = 0; i + 2 < ins.size() && !cjk; ++i) {
    const auto b = static_cast<unsigned char>(ins[i]);
    cjk = b >= 0xE4 && b <= 0xE9;
  }
  AssembledPrompt a;
  if (transcribe_status st = prompt_assemble(m.tok, terms, PromptParts{cjk ? "热词提示：" : " Hotwords: ", ", ", ""},
                                             std::string(), budget, "moss run", a);
      st != TRANSCRIBE_OK)
    return st;
  hotword_tokens = static_cast<int32_t>(a.vocabulary_ids.size() + a.context_ids.size());
  if (a.terms_kept == 0) return TRANSCRIBE_OK;
  std::vector<int32_t> ids;
  if (transcribe_status st = m.tok.encode(ins + a.vocabulary_text, ids); st != TRANSCRIBE_OK) return st;
  suffix = hp.instruction_head_tokens;
  suffix.insert(suffix.end(), ids.begin(), ids.end());
  suffix.insert(suffix.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
  return TRANSCRIBE_OK;
}

bool moss_parse_time_tag(const std::string& text, size_t pos, int64_t& ms, size_t& end) {
  if (pos >= text.size() || text[pos] != '[') return false;
  size_t i = pos + 1;
  if (i >= text.size() || !is_digit(text[i])) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t seconds = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const int64_t digit = text[i] - '0';
    if (seconds > (kMax - digit) / 10) return false;
    seconds = seconds * 10 + digit;
  }
  int64_t frac = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !is_digit(text[i])) return false;
    int32_t k = 0;
    for (; i < text.size() && is_digit(text[i]); ++i, ++k) {
      if (k < 3) frac = frac * 10 + (text[i] - '0');
      if (k == 3 && text[i] >= '5') frac += 1;  // the fourth digit rounds
    }
    for (; k < 3; ++k) frac *= 10;
  }
  if (i >= text.size() || text[i] != ']') return false;
  if (seconds > (kMax - frac) / 1000) return false;
  ms = seconds * 1000 + frac;
  end = i + 1;
  return true;
}

bool moss_parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& end) {
  if (pos + 1 >= text.size() || text[pos] != '[' || text[pos + 1] != 'S') return false;
  size_t i = pos + 2;
  if (i >= text.size() || !is_digit(text[i])) return false;
  int64_t v = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  if (i >= text.size() || text[i] != ']' || v == 0) return false;
  speaker = static_cast<int32_t>(v);
  end = i + 1;
  return true;
}

std::string moss_trim_whitespace(const std::string& text) {
  const char* ws = " \t\n\r";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

bool moss_parse_transcript(const std::string& text, int64_t duration_ms, std::vector<SegmentEntry>& segments,
                           std::vector<SpeakerTurnEntry>& turns_out, std::string& transcript) {
  std::vector<MossTurn> turns;
  MossTurn open;
  bool is_open = false;
  std::string preamble;
  auto append = [&](const std::string& piece) { (is_open ? open.text : preamble) += piece; };
  size_t pos = 0;
  while (pos < text.size()) {
    int64_t t1 = 0, t2 = 0;
    int32_t speaker = 0;
    size_t q = 0, q2 = 0, r = 0;
    if (text[pos] == '[' && moss_parse_time_tag(text, pos, t1, q)) {
      if (moss_parse_speaker_tag(text, q, speaker, r)) {
        close_turn(open, is_open, t1, turns);
        open = MossTurn{t1, -1, speaker, {}};
        is_open = true;
        pos = r;
      } else if (moss_parse_time_tag(text, q, t2, q2) && moss_parse_speaker_tag(text, q2, speaker, r)) {
        if (is_open) {
          close_turn(open, is_open, t1, turns);
          open = MossTurn{t2, -1, speaker, {}};
          is_open = true;
          pos = r;
        } else {
          append(text.substr(pos, q - pos));
          pos = q;
        }
      } else if (q == text.size() && is_open) {
        close_turn(open, is_open, t1, turns);
        pos = q;
      } else {
        append(text.substr(pos, q - pos));
        pos = q;
      }
      continue;
    }
    if (text[pos] == '[' && moss_parse_speaker_tag(text, pos, speaker, r)) {
      close_turn(open, is_open, -1, turns);
      open = MossTurn{-1, -1, speaker, {}};
      is_open = true;
      pos = r;
      continue;
    }
    append(std::string(1, text[pos]));
    ++pos;
  }
  close_turn(open, is_open, -1, turns);
  if (turns.empty()) return false;
  for (size_t i = 0; i < turns.size(); ++i) {
    MossTurn& t = turns[i];
    if (t.start < 0) {
      if (i == 0)
        t.start = 0;
      else
        t.start = turns[i - 1].end >= 0 ? turns[i - 1].end : turns[i - 1].start;
    }
    if (t.start < 0) t.start = 0;
  }
  for (size_t k = turns.size(); k-- > 0;) {
    MossTurn& t = turns[k];
    if (t.end < 0) t.end = k + 1 < turns.size() ? turns[k + 1].start : duration_ms;
    if (t.end < t.start) t.end = t.start;
  }
  segments.clear();
  turns_out.clear();
  transcript.clear();
  const std::string pre = moss_trim_whitespace(preamble);
  if (!pre.empty()) {
    SegmentEntry seg;
    seg.text = pre;
    seg.end_ms = turns.front().start;
    segments.push_back(seg);
    transcript = pre;
  }
  for (const MossTurn& t : turns) {
    SegmentEntry seg;
    seg.text = moss_trim_whitespace(t.text);
    seg.start_ms = t.start;
    seg.end_ms = t.end;
    seg.speaker = t.speaker;
    if (!seg.text.empty()) transcript += (transcript.empty() ? "" : " ") + seg.text;
    segments.push_back(seg);
    turns_out.push_back({t.start, t.end, t.speaker, std::nanf("")});
  }
  return true;
}

int32_t moss_result_granularity(const transcribe_run_params* p) {
  return p != nullptr && p->timestamps != TRANSCRIBE_TIMESTAMPS_NONE ? 2 : 0;
}

void moss_store_utterance_result(UtteranceResult& r, const transcribe_run_params* p, const std::string& decoded,
                                 int64_t duration_ms) {
  r.raw_text = decoded;
  if (moss_parse_transcript(decoded, duration_ms, r.segments, r.speaker_turns, r.text)) {
    const bool diarize = p != nullptr && p->diarize == 2;
    const bool times = p != nullptr && p->timestamps != TRANSCRIBE_TIMESTAMPS_NONE;
    if (!diarize) {
      r.speaker_turns.clear();
      for (SegmentEntry& s : r.segments) s.speaker = 0;
    }
    if (!times) {
      for (SegmentEntry& s : r.segments) s.start_ms = s.end_ms = 0;
      for (SpeakerTurnEntry& t : r.speaker_turns) t.start_ms = t.end_ms = 0;
    }
    r.timestamps = moss_result_granularity(p);
    return;
  }
  r.text = decoded;
  r.timestamps = 0;
  r.segments.clear();
  r.speaker_turns.clear();
  SegmentEntry seg;
  seg.text = decoded;
  seg.end_ms = duration_ms;
  r.segments.push_back(seg);
}

void moss_store_result(transcribe_session* s, const transcribe_run_params* p, const std::string& decoded,
                       int64_t duration_ms) {
  UtteranceResult r;
  moss_store_utterance_result(r, p, decoded, duration_ms);
  s->raw_text = std::move(r.raw_text);
  s->text = std::move(r.text);
  s->segments = std::move(r.segments);
  s->speaker_turns = std::move(r.speaker_turns);
  s->timestamps = r.timestamps;
}

}  // namespace moss
}  // namespace transcribe
