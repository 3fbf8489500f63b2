#include "task_activity/matching.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "daylog/daylog.h"
#include "pattern.h"
#include "daylog/references.h"
#include "search/search.h"
#include "text.h"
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

std::size_t shared_count(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t n = 0;
  for (const std::string& w : small) n += large.count(w);
  return n;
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

// What the evidence brings to every task, worked out once per call.
struct EvidenceSide {
  std::vector<Reference> refs;
  std::optional<std::string> kind;
  std::unordered_set<std::string> words;
  std::string search_text;
};

EvidenceSide evidence_side(std::string_view text) {
  EvidenceSide e;
  e.refs = extract_references(text);
  e.kind = document_kind_of(strip_extension(text));
  std::string joined;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', from);
    const std::string_view piece = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (from > 0) joined += ' ';
    joined += strip_extension(piece);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  e.words = token_set(joined);
  e.search_text = underscores_to_blanks(text);
  return e;
}

struct Candidate {
  std::optional<std::string> matched;
  std::string reason;
  float score = 0;
  const BackendTask* task = nullptr;
};

// The code or reference rule's pattern: the value as a literal, with no letter or digit right before or
// after it.
// Written literal first, with the look back after it, so the matcher can skip to the places where the
// value's first character occurs instead of trying every position of a long text.
std::string code_pattern(std::string_view v) {
  std::string literal;
  for (char c : v) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) literal += '\\';
    literal += c;
  }
  return "(?i)" + literal + "(?<![A-Za-z0-9]" + literal + ")(?![A-Za-z0-9])";
}

// Entries kept by code_pattern_for before the cache starts afresh: two per task of a full list, with room
// for the list to change a few times.
constexpr std::size_t kCodePatternCache = 1024;

// The compiled pattern of a code or reference, none when it does not compile. The task list changes at
// most every five minutes while building a pattern costs more than running it over a file's text, so the
// patterns are kept per thread between calls.
const RegexCode* code_pattern_for(const std::string& v) {
  thread_local std::unordered_map<std::string, std::optional<Pattern>> cache;
  auto it = cache.find(v);
  if (it == cache.end()) {
    if (cache.size() >= kCodePatternCache) cache.clear();
    it = cache.emplace(v, Pattern::compile(code_pattern(v), false)).first;
  }
  return it->second ? it->second->code() : nullptr;
}

std::optional<Candidate> task_candidate(const EvidenceSide& ev, const BackendTask& task) {
  if (!task.is_object() || !task_id_text(task)) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kTextKeys = {"title",        "description", "ref", "subject",
                                                                "counterparty", "next_action", "code"};
  std::string task_text;
  for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
    if (i > 0) task_text += " \n ";
    task_text += task_text_field(task, kTextKeys[i]);
  }
  task_text = underscores_to_blanks(task_text);
  const std::vector<Reference> task_refs = extract_references(task_text);

  // 1. The same typed reference on both sides.
  for (const Reference& er : ev.refs) {
    for (const Reference& tr : task_refs) {
      if (er.kind == tr.kind && er.value == tr.value) return Candidate{er.raw, "typed", kTypedScore, &task};
    }
  }
  // 2. The task's code or reference written in the evidence.
  for (std::string_view key : {std::string_view("code"), std::string_view("ref")}) {
    const std::string field = task_text_field(task, key);
    const std::string v(trim_unicode(field));
    bool digit = false;
    if (alnum_upper(v, &digit).size() < 3 || !digit) continue;
    const RegexCode* p = code_pattern_for(v);
    if (p == nullptr) return std::nullopt;
    if (regex_search(p, ev.search_text)) return Candidate{v, "ref", kTypedScore, &task};
  }
  // 3. A number of the evidence's references standing alone in the task.
  for (const Reference& er : ev.refs) {
    const std::string d = longest_digit_run(er.value);
    if (bare_number(d) && contains_standalone_number(task_text, d)) return Candidate{er.raw, "bare", kBareScore, &task};
  }
  // 4. A number of the task's references standing alone in the evidence.
  for (const Reference& tr : task_refs) {
    const std::string d = longest_digit_run(tr.value);
    if (bare_number(d) && contains_standalone_number(ev.search_text, d))
      return Candidate{tr.raw, "bare", kBareScore, &task};
  }
  // 5. The same counterparty and document kind, weighed by the title's words.
  if (!ev.kind) return std::nullopt;
  const std::unordered_set<std::string> c = token_set(task_text_field(task, "counterparty"));
  const std::size_t c_shared = shared_count(c, ev.words);
  if (c.empty() || c_shared == 0) return std::nullopt;
  std::unordered_set<std::string> t =
      token_set(fmt::format("{} {}", task_text_field(task, "title"), task_text_field(task, "subject")));
  for (const std::string& w : c) t.erase(w);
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
  for (std::string& w : text_words(text)) {
    if (w.size() < 2) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) continue;
    out.insert(std::move(w));
  }
  return out;
}

std::string strip_extension(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::string(text);
  const std::string_view ext = text.substr(dot + 1);
  if (ext.empty() || ext.size() > 5 || !std::all_of(ext.begin(), ext.end(), ascii_alnum)) return std::string(text);
  return std::string(text.substr(0, dot));
}

std::optional<std::string> file_extension(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string stripped = strip_extension(*name);
  if (stripped.size() == name->size()) return std::nullopt;
  return name->substr(stripped.size() + 1);
}

std::string longest_digit_run(std::string_view text) {
  std::string_view best;
  for (std::size_t i = 0; i < text.size();) {
    if (!ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && ascii_digit(text[j])) ++j;
    if (j - i > best.size()) best = text.substr(i, j - i);
    i = j;
  }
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
  const EvidenceSide ev = evidence_side(text);
  std::vector<Candidate> candidates;
  for (const BackendTask& task : tasks) {
    if (std::optional<Candidate> c = task_candidate(ev, task)) candidates.push_back(std::move(*c));
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.size() >= 2 && std::fabs(candidates[0].score - candidates[1].score) < kTieTolerance)
    return std::nullopt;
  Candidate& best = candidates.front();
  return TaskMatch{*task_id_text(*best.task), std::move(best.matched), std::move(best.reason), best.score};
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
