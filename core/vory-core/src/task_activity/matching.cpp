#include "task_activity/matching.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "daylog/daylog.h"
#include "text/pattern.h"
#include "daylog/references.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr float kTypedScore = 0.95f;
constexpr float kBareScore = 0.85f;
constexpr float kFuzzyBase = 0.5f;
constexpr float kFuzzyShareWeight = 0.15f;
constexpr float kFuzzyCounterpartyBonus = 0.05f;
constexpr float kFuzzyCap = 0.65f;
constexpr float kFuzzyFloor = 0.55f;
constexpr float kTieTolerance = 0.000001f;
constexpr std::size_t kShortestBareNumber = 4;
constexpr std::int64_t kDaylogWindowMs = 86'400'000;

constexpr std::array<std::string_view, 39> kStopWords = {
    "and",   "of",   "the",  "with", "for",    "in",   "a",        "an",  "to",   "on",  "re",   "fw",  "fwd",
    "final", "copy", "new",  "v1",   "v2",     "v3",   "rev",      "pdf", "xlsx", "xls", "docx", "doc", "csv",
    "png",   "jpg",  "jpeg", "zip",  "please", "find", "attached", "pvt", "ltd",  "llc", "inc",  "co",  "gmbh"};

constexpr std::array<std::string_view, 8> kSendingVerbs = {"send",  "mail",   "share",  "email",
                                                           "reply", "e-mail", "submit", "forward"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string underscores_to_blanks(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr std::size_t kLongestStopWord = [] {
  std::size_t n = 0;
  for (std::string_view w : kStopWords) n = std::max(n, w.size());
  return n;
}();

bool stop_word(std::string_view w) {
  static const std::unordered_set<std::string_view> kSet(kStopWords.begin(), kStopWords.end());
  return w.size() <= kLongestStopWord && kSet.contains(w);
}

// The words of token_set, each once, for the short texts of one task: a list is cheaper than a hash set.
std::vector<std::string> token_list(std::string_view text) {
  std::vector<std::string> out;
  for_each_text_word(text, [&](std::string_view w) {
    if (w.size() < 2 || stop_word(w) || std::find(out.begin(), out.end(), w) != out.end()) return;
    out.emplace_back(w);
  });
  return out;
}

std::size_t shared_count(const std::vector<std::string>& words, const std::unordered_set<std::string>& set) {
  std::size_t n = 0;
  for (const std::string& w : words) n += set.count(w);
  return n;
}

std::string_view strip_extension_view(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return text;
  const std::string_view ext = text.substr(dot + 1);
  if (ext.empty() || ext.size() > 5 || !std::all_of(ext.begin(), ext.end(), ascii_alnum)) return text;
  return text.substr(0, dot);
}

// The maximal runs of ASCII digits of a text. A run of digits stands alone in the text exactly when it is
// one of them, so contains_standalone_number becomes a look-up.
template <typename Add>
void for_each_digit_run(std::string_view text, Add&& add) {
  for (std::size_t i = 0; i < text.size();) {
    if (!ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && ascii_digit(text[j])) ++j;
    add(text.substr(i, j - i));
    i = j;
  }
}

// The text of a task's field, empty when the field is missing or not a string; as task_text_field, without
// the copy.
std::string_view field_view(const BackendTask& task, std::string_view key) {
  if (!task.is_object()) return {};
  auto it = task.find(key);
  if (it == task.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The letters and digits of a text, upper-cased, and whether a digit is among them.
std::string alnum_upper(std::string_view text, bool* digit) {
  std::string out;
  for (char c : text) {
    if (!ascii_alnum(c)) continue;
    if (ascii_digit(c)) *digit = true;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return out;
}

bool bare_number(std::string_view digits) {
  if (digits.size() < kShortestBareNumber) return false;
  return !(digits.size() == 4 && (digits.starts_with("19") || digits.starts_with("20")));
}

// What the evidence brings to every task, worked out once per call. Built in place: the digit runs point
// into search_text.
struct EvidenceSide {
  std::vector<Reference> refs;
  std::optional<std::string> kind;
  std::unordered_set<std::string> words;
  std::string search_text;
  std::string folded;  // search_text with its ASCII letters lower-cased, for the code and reference rule
  bool ascii = false;  // search_text is nothing but ASCII
  bool valid = false;  // search_text is well-formed UTF-8
  std::unordered_set<std::string_view> digit_runs;
  std::array<std::size_t, 256> byte_counts{};  // of folded

  explicit EvidenceSide(std::string_view text) {
    refs = extract_references(text);
    kind = document_kind_of(strip_extension_view(text));
    std::string joined;
    std::size_t from = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', from);
      const std::string_view piece =
          text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
      if (from > 0) joined += ' ';
      joined += strip_extension_view(piece);
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    words = token_set(joined);
    search_text = underscores_to_blanks(text);
    folded = ascii_lower(search_text);
    ascii = all_ascii(search_text);
    valid = ascii || utf8::is_valid(search_text);
    for_each_digit_run(search_text, [&](std::string_view run) { digit_runs.insert(run); });
    for (char c : folded) ++byte_counts[static_cast<unsigned char>(c)];
  }
  EvidenceSide(const EvidenceSide&) = delete;
  EvidenceSide& operator=(const EvidenceSide&) = delete;
};

// The fields a task's rules read, in the order the task text joins them.
constexpr std::array<std::string_view, 7> kTextKeys = {"title",        "description", "ref", "subject",
                                                       "counterparty", "next_action", "code"};
enum TextKey : std::size_t { kTitle, kDescription, kRef, kSubject, kCounterparty, kNextAction, kCode };

// What a task brings to the rules, the same on every call while the task list stays: kept per thread,
// keyed by the task's fields, so a call pays only for the evidence and the comparisons.
struct TaskSide {
  std::vector<Reference> refs;                      // of the task text
  std::vector<std::string> digit_runs;              // of the task text, each once
  std::array<std::optional<std::string>, 2> codes;  // the trimmed code and reference, when they qualify
  std::vector<std::string> counterparty_words;      // token_set of the counterparty
  std::vector<std::string> title_words;             // of the title and subject, less the counterparty's
};

// Entries kept before the cache starts afresh: ten times a full task list.
constexpr std::size_t kTaskSideCache = 1024;

// The rule 2 value of a code or reference field: trimmed, with at least three letters or digits and a
// digit among them.
std::optional<std::string> code_value(std::string_view field) {
  const std::string_view v = trim_unicode(field);
  bool digit = false;
  if (alnum_upper(v, &digit).size() < 3 || !digit) return std::nullopt;
  return std::string(v);
}

TaskSide make_task_side(const std::array<std::string_view, kTextKeys.size()>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += " \n ";
    text += fields[i];
  }
  std::replace(text.begin(), text.end(), '_', ' ');
  TaskSide side;
  side.refs = extract_references(text);
  for_each_digit_run(text, [&](std::string_view run) {
    if (std::find(side.digit_runs.begin(), side.digit_runs.end(), run) == side.digit_runs.end())
      side.digit_runs.emplace_back(run);
  });
  side.codes = {code_value(fields[kCode]), code_value(fields[kRef])};
  side.counterparty_words = token_list(fields[kCounterparty]);
  side.title_words = token_list(fmt::format("{} {}", fields[kTitle], fields[kSubject]));
  std::erase_if(side.title_words, [&](const std::string& w) {
    return std::find(side.counterparty_words.begin(), side.counterparty_words.end(), w) !=
           side.counterparty_words.end();
  });
  return side;
}

// `key` is scratch space for the cache key: every field with its length before it.
const TaskSide& task_side_for(const BackendTask& task, std::string& key) {
  std::array<std::string_view, kTextKeys.size()> fields;
  key.clear();
  for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
    fields[i] = field_view(task, kTextKeys[i]);
    const std::uint64_t n = fields[i].size();
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key += fields[i];
  }
  thread_local std::unordered_map<std::string, TaskSide> cache;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kTaskSideCache) cache.clear();
  return cache.emplace(key, make_task_side(fields)).first->second;
}

struct Candidate {
  std::optional<std::string> matched;
  std::string reason;
  float score = 0;
  const BackendTask* task = nullptr;
};

// The code or reference rule's pattern: the value as a literal, with no letter or digit right before or
// after it. The look back takes one character, whatever the value's length: the engine bounds how far
// back a look may reach, and a value repeated inside it would make a long value's pattern fail to build.
std::string code_pattern(std::string_view v) {
  std::string p = "(?i)(?<![A-Za-z0-9])";
  for (char c : v) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) p += '\\';
    p += c;
  }
  return p + "(?![A-Za-z0-9])";
}

// Entries kept by code_pattern_for before the cache starts afresh: two per task of a full list, with room
// for the list to change a few times.
constexpr std::size_t kCodePatternCache = 1024;

// The compiled pattern of a code or reference, none when it does not compile. The task list changes at
// most every five minutes while building a pattern costs more than running it over a file's text, so the
// patterns are kept per thread between calls.
const RegexCode* code_pattern_for(std::string_view v) {
  thread_local std::unordered_map<std::string, std::optional<Pattern>> cache;
  auto it = cache.find(std::string(v));
  if (it == cache.end()) {
    if (cache.size() >= kCodePatternCache) cache.clear();
    it = cache.emplace(v, Pattern::compile(code_pattern(v), false)).first;
  }
  return it->second ? it->second->code() : nullptr;
}

// Under the engine's caseless Unicode matching two characters outside ASCII stand for ASCII letters: the
// long s (U+017F) for "s" and the Kelvin sign (U+212A) for "k". They count as letters beside a code too.
constexpr std::string_view kLongS = "\xC5\xBF";
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

bool letter_or_digit_ending_at(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  if (static_cast<unsigned char>(text[at - 1]) < 0x80) return ascii_alnum(text[at - 1]);
  return text.substr(0, at).ends_with(kLongS) || text.substr(0, at).ends_with(kKelvin);
}

bool letter_or_digit_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  if (static_cast<unsigned char>(text[at]) < 0x80) return ascii_alnum(text[at]);
  return text.substr(at).starts_with(kLongS) || text.substr(at).starts_with(kKelvin);
}

// The end of the caseless match of the lower-cased ASCII code at `at`, or npos: the long s and the Kelvin
// sign stand for "s" and "k".
std::size_t caseless_end(std::string_view folded, std::size_t at, std::string_view code) {
  for (char c : code) {
    if (at < folded.size() && folded[at] == c) {
      ++at;
    } else if (c == 's' && folded.substr(at).starts_with(kLongS)) {
      at += kLongS.size();
    } else if (c == 'k' && folded.substr(at).starts_with(kKelvin)) {
      at += kKelvin.size();
    } else {
      return std::string_view::npos;
    }
  }
  return at;
}

// Whether the code occurs in the evidence with no letter or digit right before or after it, ignoring
// case as the code pattern does; nothing when the code's pattern cannot be built. A plain ASCII code in
// well-formed text is searched for directly, a hundred times cheaper than running its pattern; any
// other goes to the pattern engine.
std::optional<bool> code_in_evidence(const EvidenceSide& ev, std::string_view v) {
  if (!all_ascii(v) || !ev.valid) {
    const RegexCode* p = code_pattern_for(v);
    if (p == nullptr) return std::nullopt;
    return regex_search(p, ev.search_text);
  }
  const std::string code = ascii_lower(v);
  const std::string_view text = ev.folded;
  const auto count = [&](char c) { return ev.byte_counts[static_cast<unsigned char>(c)]; };
  if (ev.ascii || code.find_first_of("sk") == std::string::npos) {
    // Walk the occurrences of the code's rarest character in the text; most codes hold a digit that
    // prose rarely has, and a character the text lacks settles it at once.
    std::size_t pivot = 0;
    for (std::size_t j = 1; j < code.size(); ++j) {
      if (count(code[j]) < count(code[pivot])) pivot = j;
    }
    if (count(code[pivot]) == 0) return false;
    for (std::size_t at = text.find(code[pivot], pivot); at != std::string_view::npos;
         at = text.find(code[pivot], at + 1)) {
      const std::size_t start = at - pivot;
      if (text.compare(start, code.size(), code) == 0 && !letter_or_digit_ending_at(text, start) &&
          !letter_or_digit_at(text, start + code.size()))
        return true;
    }
    return false;
  }
  // The long s and the Kelvin sign are longer than the letters they stand for; every other character of
  // the code must be in the text as it is.
  for (char c : code) {
    if (c != 's' && c != 'k' && count(c) == 0) return false;
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t end = caseless_end(text, at, code);
    if (end != std::string_view::npos && !letter_or_digit_ending_at(text, at) && !letter_or_digit_at(text, end))
      return true;
  }
  return false;
}

bool has_id(const BackendTask& task) {
  if (!task.is_object()) return false;
  auto it = task.find("id");
  return it != task.end() && !it->is_null();
}

std::optional<Candidate> task_candidate(const EvidenceSide& ev, const BackendTask& task, std::string& key) {
  if (!has_id(task)) return std::nullopt;
  const TaskSide& side = task_side_for(task, key);

  // 1. The same typed reference on both sides.
  for (const Reference& er : ev.refs) {
    for (const Reference& tr : side.refs) {
      if (er.kind == tr.kind && er.value == tr.value) return Candidate{er.raw, "typed", kTypedScore, &task};
    }
  }
  // 2. The task's code or reference written in the evidence.
  for (const std::optional<std::string>& v : side.codes) {
    if (!v) continue;
    const std::optional<bool> found = code_in_evidence(ev, *v);
    if (!found) return std::nullopt;
    if (*found) return Candidate{*v, "ref", kTypedScore, &task};
  }
  // 3. A number of the evidence's references standing alone in the task.
  for (const Reference& er : ev.refs) {
    const std::string d = longest_digit_run(er.value);
    if (bare_number(d) && std::find(side.digit_runs.begin(), side.digit_runs.end(), d) != side.digit_runs.end())
      return Candidate{er.raw, "bare", kBareScore, &task};
  }
  // 4. A number of the task's references standing alone in the evidence.
  for (const Reference& tr : side.refs) {
    const std::string d = longest_digit_run(tr.value);
    if (bare_number(d) && ev.digit_runs.contains(d)) return Candidate{tr.raw, "bare", kBareScore, &task};
  }
  // 5. The same counterparty and document kind, weighed by the title's words.
  if (!ev.kind) return std::nullopt;
  const std::vector<std::string>& c = side.counterparty_words;
  const std::vector<std::string>& t = side.title_words;
  const std::size_t c_shared = shared_count(c, ev.words);
  if (c.empty() || c_shared == 0) return std::nullopt;
  float s = kFuzzyBase;
  if (!t.empty())
    s = kFuzzyBase + kFuzzyShareWeight * static_cast<float>(shared_count(t, ev.words)) / static_cast<float>(t.size());
  if (c_shared >= 2) s += kFuzzyCounterpartyBonus;
  s = std::min(s, kFuzzyCap);
  if (s < kFuzzyFloor) return std::nullopt;
  return Candidate{ev.kind, "fuzzy", s, &task};
}

bool unicode_word_char(char32_t c) {
  if (c < 0x80) return ascii_alnum(static_cast<char>(c)) || c == '-';
  const UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string_view evidence_kind_text(const EvidenceSource& source) {
  static constexpr std::array<std::string_view, 3> kKinds = {"file", "mail", "meeting"};
  return kKinds[source.index()];
}

std::string evidence_text(const EvidenceSource& source) {
  if (const auto* f = std::get_if<FileEvidence>(&source)) return fmt::format("{}\n{}", f->name, f->text.value_or(""));
  if (const auto* m = std::get_if<MailEvidence>(&source))
    return fmt::format("{}\n{}", m->subject, fmt::join(m->attachments, "\n"));
  return std::get<MeetingEvidence>(source).title;
}

std::string_view suggestion_text(Suggestion s) { return s == Suggestion::Done ? "done" : "note"; }

std::unordered_set<std::string> token_set(std::string_view text) {
  std::unordered_set<std::string> out;
  for_each_text_word(text, [&](std::string_view w) {
    if (w.size() >= 2 && !stop_word(w)) out.insert(std::string(w));
  });
  return out;
}

std::string strip_extension(std::string_view text) { return std::string(strip_extension_view(text)); }

std::optional<std::string> file_extension(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string stripped = strip_extension(*name);
  if (stripped.size() == name->size()) return std::nullopt;
  return name->substr(stripped.size() + 1);
}

std::string longest_digit_run(std::string_view text) {
  std::string_view best;
  for_each_digit_run(text, [&](std::string_view run) {
    if (run.size() > best.size()) best = run;
  });
  return std::string(best);
}

bool contains_standalone_number(std::string_view text, std::string_view digits) {
  if (digits.empty()) return false;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(digits, from);
    if (at == std::string_view::npos) return false;
    const bool before = at > 0 && ascii_digit(text[at - 1]);
    const std::size_t end = at + digits.size();
    const bool after = end < text.size() && ascii_digit(text[end]);
    if (!before && !after) return true;
    from = at + 1;
  }
}

std::optional<TaskMatch> match_task(std::string_view text, const std::vector<BackendTask>& tasks) {
  const EvidenceSide ev(text);
  // The first two of the candidates in a stable sort by score, highest first, without sorting: the best
  // is the first candidate of the highest score, and only the score of the one after it counts.
  std::optional<Candidate> best;
  std::optional<float> second;
  std::string key;
  for (const BackendTask& task : tasks) {
    std::optional<Candidate> c = task_candidate(ev, task, key);
    if (!c) continue;
    if (!best) {
      best = std::move(c);
    } else if (c->score > best->score) {
      second = best->score;
      best = std::move(c);
    } else {
      second = std::max(second.value_or(c->score), c->score);
    }
  }
  if (!best) return std::nullopt;
  if (second && std::fabs(best->score - *second) < kTieTolerance) return std::nullopt;
  return TaskMatch{*task_id_text(*best->task), std::move(best->matched), std::move(best->reason), best->score};
}

bool starts_with_sending_verb(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < t.size()) {
    std::size_t next = pos;
    std::optional<char32_t> c = utf8::decode_at(t, next);
    if (!c || !unicode_word_char(*c)) break;
    pos = next;
    end = next;
  }
  const std::string first = unicode_lower(t.substr(0, end));
  return std::find(kSendingVerbs.begin(), kSendingVerbs.end(), first) != kSendingVerbs.end();
}

bool attachment_matches_task(const std::vector<std::string>& attachments, const std::vector<std::string>& recent_labels,
                             const BackendTask& task) {
  const std::vector<BackendTask> one = {task};
  for (const std::string& a : attachments) {
    const std::string_view trimmed = trim_unicode(a);
    for (const std::string& label : recent_labels) {
      if (ascii_iequals(trimmed, label)) return true;
    }
    std::optional<TaskMatch> m = match_task(a, one);
    if (m && m->score >= kStrongScore) return true;
  }
  return false;
}

bool daylog_confirms_task(const std::filesystem::path& data_dir, const BackendTask& task, std::int64_t now_ms) {
  const std::int64_t from = now_ms - kDaylogWindowMs;
  const std::string first_day = daylog_local_day(from);
  std::vector<DayLogEntry> entries = daylog_read_day(data_dir, first_day);
  const std::string today = daylog_local_day(now_ms);
  if (today != first_day) {
    std::vector<DayLogEntry> more = daylog_read_day(data_dir, today);
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  const std::vector<BackendTask> one = {task};
  for (const DayLogEntry& e : entries) {
    if (e.end_ms < from || e.kind != DayLogKind::screen) continue;
    const std::string text = fmt::format("{}\n{}\n{}", e.label, fmt::join(e.titles, "\n"), e.detail.value_or(""));
    std::optional<TaskMatch> m = match_task(text, one);
    if (m && m->score >= kStrongScore) return true;
  }
  return false;
}

std::optional<Suggestion> suggestion_for(std::string_view kind, float score, const BackendTask& task, bool recent,
                                         bool attachment_match) {
  if (kind != "mail") return std::nullopt;
  const Suggestion strong = score >= kStrongScore ? Suggestion::Done : Suggestion::Note;
  if (starts_with_sending_verb(task_text_field(task, "title"))) return strong;
  if (recent || attachment_match || starts_with_sending_verb(task_text_field(task, "next_action"))) return strong;
  return Suggestion::Note;
}

std::string recipients_text(const std::vector<std::string>& to) {
  std::vector<std::string_view> names;
  for (const std::string& r : to) {
    const std::string_view t = trim_unicode(r);
    if (!t.empty()) names.push_back(t);
  }
  if (names.empty()) return "the recipients";
  if (names.size() == 1) return std::string(names[0]);
  if (names.size() == 2) return fmt::format("{} and {}", names[0], names[1]);
  return fmt::format("{}, {} and {} more", names[0], names[1], names.size() - 2);
}

}  // namespace vory::core
