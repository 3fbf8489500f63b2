#include "search/search.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "text/text.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::string_view kSearchLogTarget = "vory_core::search";

constexpr std::string_view kSubstringSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE body LIKE ?1 ESCAPE '\\' OR "
    "title LIKE ?1 ESCAPE '\\' ORDER BY CAST(at_ms AS INTEGER) DESC LIMIT ?2";
// SQLite refuses LIKE patterns longer than this many bytes (its compiled-in ceiling). A longer query is
// looked up with the same meaning (a literal substring, ASCII letters folded, as LIKE does) through
// instr over lower(), which folds the same letters.
constexpr std::size_t kLikePatternMaxBytes = 50'000;
constexpr std::string_view kLongSubstringSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE instr(lower(body), lower(?1)) > 0 "
    "OR instr(lower(title), lower(?1)) > 0 ORDER BY CAST(at_ms AS INTEGER) DESC LIMIT ?2";
constexpr std::string_view kNarrativePresenceSql = "SELECT count(*) FROM sqlite_master WHERE name='narrative_fts'";
constexpr std::string_view kNarrativeSql = "SELECT * FROM narrative_fts WHERE narrative_fts MATCH ?1 LIMIT ?2";
constexpr std::string_view kFullTextSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE search_fts MATCH ?1 ORDER BY "
    "bm25(search_fts) LIMIT ?2";

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xAA) return false;
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// Decodes UTF-8, each invalid sequence one U+FFFD.
std::u32string decode(std::string_view text) { return utf8::decode_lossy(text); }

bool has_hit(const std::vector<SearchHit>& hits, std::string_view source, std::string_view ref) {
  return std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.source == source && h.ref == ref; });
}

SearchHit row_hit(const sql::Query& q, std::string_view needle, bool exact) {
  SearchHit hit;
  hit.source = q.text_or_empty(0);
  hit.ref = q.text_or_empty(1);
  hit.title = q.text_or_empty(2);
  hit.body = text_find_caseless(q.text_or_empty(3), needle);
  hit.at_ms = q.is_null(4) ? 0 : q.int64(4);
  hit.exact = exact;
  return hit;
}

bool narrative_table_present(sql::Database& db) {
  try {
    sql::Query q = db.query(kNarrativePresenceSql);
    return q.step() && q.int64(0) > 0;
  } catch (const Error&) {
    return false;
  }
}

void add_narrative_hits(sql::Database& db, const std::string& expression, std::string_view needle,
                        std::vector<SearchHit>& hits) {
  std::optional<sql::Query> q;
  try {
    q.emplace(db.query(kNarrativeSql));
    q->bind(1, expression).bind(2, kNarrativeRowLimit);
  } catch (const Error&) {
    return;  // a table of another shape, or one that cannot be read: no narratives
  }
  try {
    while (q->step()) {
      const int columns = q->column_count();
      if (columns == 0) continue;
      std::string ref;
      std::string longest;
      for (int c = 0; c < columns; ++c) {
        std::string value = q->text_or_empty(c);
        // A stored text that is not UTF-8 is read as empty.
        if (!utf8::is_valid(value)) value.clear();
        if (c == 0) ref = value;
        if (value.size() >= longest.size()) longest = std::move(value);
      }
      if (has_hit(hits, "narrative", ref)) continue;
      hits.push_back(SearchHit{"narrative", std::move(ref), std::string(kNarrativeTitle),
                               text_find_caseless(longest, needle), 0, false});
    }
  } catch (const Error&) {
    // The hits gathered before the failing row stay.
    log::warn_caught(kSearchLogTarget, "reading the narrative rows");
  }
}

}  // namespace

char32_t lower_code_point(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c <= 0xFF) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

std::string unicode_lower(std::string_view text) {
  const std::string valid = utf8::make_valid(text);
  std::u16string units;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  units.resize(static_cast<std::size_t>(length));
  u_strFromUTF8(units.data(), length, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  std::u16string lowered(units.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), units.data(),
                                   static_cast<int32_t>(units.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    lowered.resize(static_cast<std::size_t>(n));
    break;
  }
  std::string out;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, lowered.data(), static_cast<int32_t>(lowered.size()), &status);
  status = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(length));
  u_strToUTF8(out.data(), length, nullptr, lowered.data(), static_cast<int32_t>(lowered.size()), &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

std::vector<std::string> query_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c) ++pos;  // an invalid byte separates like any other non-alphanumeric character
    if (c && is_alphanumeric(*c)) {
      utf8::append(current, *c);
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::optional<std::string> fts_match_expression(std::string_view query) {
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty()) return std::nullopt;
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression.push_back(' ');
    expression.push_back('"');
    for (char ch : term) {
      if (ch != '"') expression.push_back(ch);
    }
    expression += "\"*";
  }
  return expression;
}

std::string like_pattern(std::string_view query) {
  std::string pattern = "%";
  for (char ch : query) {
    if (ch == '\\' || ch == '%' || ch == '_') pattern.push_back('\\');
    pattern.push_back(ch);
  }
  pattern.push_back('%');
  return pattern;
}

std::string text_find_caseless(std::string_view text, std::string_view query) {
  const std::u32string original = decode(text);
  std::size_t start = 0;
  if (!query.empty()) {
    std::u32string hay = original;
    for (char32_t& c : hay) c = lower_code_point(c);
    std::u32string needle = decode(query);
    for (char32_t& c : needle) c = lower_code_point(c);
    if (!needle.empty() && needle.size() <= hay.size()) {
      auto it = std::search(hay.begin(), hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
      if (it != hay.end()) {
        const auto at = static_cast<std::size_t>(it - hay.begin());
        start = at > kSnippetLead ? at - kSnippetLead : 0;
      }
    }
  }
  std::string out;
  if (start > 0) out = "\u2026";
  const std::size_t end = std::min(original.size(), start + kSnippetLength);
  for (std::size_t i = start; i < end; ++i) {
    char32_t c = original[i];
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    utf8::append(out, c);
  }
  return out;
}

std::vector<SearchHit> search_query(Store& store, std::string_view query) {
  const std::string_view trimmed = trim_unicode(query);
  if (trimmed.empty()) return {};
  Store::Lock locked = store.lock();
  return search_query_locked(locked.db(), trimmed);
}

std::vector<SearchHit> search_query_locked(sql::Database& db, std::string_view query) {
  const std::string_view needle = trim_unicode(query);
  std::vector<SearchHit> hits;
  if (needle.empty()) return hits;

  {
    const std::string pattern = like_pattern(needle);
    const bool long_query = pattern.size() > kLikePatternMaxBytes;
    sql::Query q = db.query(long_query ? kLongSubstringSql : kSubstringSql);
    q.bind(1, long_query ? std::string(needle) : pattern).bind(2, kSubstringRowLimit);
    while (q.step()) hits.push_back(row_hit(q, needle, true));
  }
  if (hits.size() >= kSearchHitLimit) return hits;

  const std::optional<std::string> expression = fts_match_expression(needle);
  if (expression && narrative_table_present(db)) add_narrative_hits(db, *expression, needle, hits);

  if (hits.size() < kSearchHitLimit && expression) {
    sql::Query q = db.query(kFullTextSql);
    q.bind(1, *expression).bind(2, kFullTextRowLimit);
    while (hits.size() < kSearchHitLimit && q.step()) {
      const std::string source = q.text_or_empty(0);
      const std::string ref = q.text_or_empty(1);
      if (has_hit(hits, source, ref)) continue;
      hits.push_back(row_hit(q, needle, false));
    }
  }
  if (hits.size() > kSearchHitLimit) hits.resize(kSearchHitLimit);
  return hits;
}

}  // namespace vory::core
