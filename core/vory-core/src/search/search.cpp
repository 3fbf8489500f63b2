#include "search/search.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "store/search_rows.h"
#include "text/text.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::string_view kSearchLogTarget = "vory_core::search";

constexpr std::string_view kSubstringSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE body LIKE ?1 ESCAPE '\\' OR "
    "title LIKE ?1 ESCAPE '\\' ORDER BY CAST(at_ms AS INTEGER) DESC, rowid LIMIT ?2";
// SQLite refuses LIKE patterns longer than this many bytes (its compiled-in ceiling). A longer query is
// looked up with the same meaning (a literal substring, ASCII letters folded, as LIKE does) through
// instr over lower(), which folds the same letters.
constexpr std::size_t kLikePatternMaxBytes = 50'000;
constexpr std::string_view kLongSubstringSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE instr(lower(body), lower(?1)) > 0 "
    "OR instr(lower(title), lower(?1)) > 0 ORDER BY CAST(at_ms AS INTEGER) DESC, rowid LIMIT ?2";
// With every search row in the side tables (search_rows.h), the same rows are found without reading the
// whole index. First the newest rows alone, in the list's order: when enough of them hold the query, no
// older row can come before them, so these are the answer (a common word is found at once).
constexpr std::string_view kNewestSubstringSql =
    "SELECT f.source, f.ref, f.title, f.body, CAST(f.at_ms AS INTEGER) FROM (SELECT fts_rowid, at_ms FROM search_ref "
    "ORDER BY at_ms DESC, fts_rowid LIMIT ?3) r CROSS JOIN search_fts f ON f.rowid = r.fts_rowid WHERE f.body LIKE ?1 "
    "ESCAPE '\\' OR f.title LIKE ?1 ESCAPE '\\' ORDER BY r.at_ms DESC, r.fts_rowid LIMIT ?2";
constexpr std::int64_t kNewestRows = 500;
// Else, for a query of three characters or more, the rows of the trigram index: it gives every row that
// holds each three characters in a row of the query (its case folding covers LIKE's), and LIKE keeps
// exactly the rows of the statement above, in its order.
constexpr std::string_view kTrigramSubstringSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid IN (SELECT rowid FROM "
    "search_tri WHERE search_tri MATCH ?3) AND (body LIKE ?1 ESCAPE '\\' OR title LIKE ?1 ESCAPE '\\') ORDER BY "
    "CAST(at_ms AS INTEGER) DESC, rowid LIMIT ?2";
constexpr std::size_t kTrigramMinCodePoints = 3;
// A query of two ASCII characters is in a row's trigram that begins with it, or ends its title or body
// (search_tail); the trigrams that begin with it are read from the index's own list of terms.
constexpr std::string_view kTermsSql = "SELECT term FROM temp.search_tri_terms WHERE term >= ?1 AND term < ?2";
constexpr std::string_view kPairSubstringSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid IN (SELECT rowid FROM "
    "search_tri WHERE search_tri MATCH ?3 UNION SELECT fts_rowid FROM search_ref WHERE title_tail = ?4 OR body_tail "
    "= ?4) AND (body LIKE ?1 ESCAPE '\\' OR title LIKE ?1 ESCAPE '\\') ORDER BY CAST(at_ms AS INTEGER) DESC, rowid "
    "LIMIT ?2";
constexpr std::string_view kTailSubstringSql =
    "SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid IN (SELECT fts_rowid FROM "
    "search_ref WHERE title_tail = ?3 OR body_tail = ?3) AND (body LIKE ?1 ESCAPE '\\' OR title LIKE ?1 ESCAPE "
    "'\\') ORDER BY CAST(at_ms AS INTEGER) DESC, rowid LIMIT ?2";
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

// The query's trigrams (each three characters in a row), each an FTS5 string in double quotes with its
// double quotes doubled: the trigram index matches the rows that hold all of them.
std::string trigram_terms(std::string_view text) {
  const std::u32string points = decode(text);
  std::string terms;
  for (std::size_t i = 0; i + 3 <= points.size(); ++i) {
    if (!terms.empty()) terms.push_back(' ');
    terms.push_back('"');
    std::string piece;
    for (std::size_t j = i; j < i + 3; ++j) utf8::append(piece, points[j]);
    for (char ch : piece) {
      if (ch == '"') terms.push_back('"');
      terms.push_back(ch);
    }
    terms.push_back('"');
  }
  return terms;
}

// The index's trigrams that begin with two ASCII characters (lowered, as the index keeps them), as an FTS5
// expression that matches a row holding any of them; empty when there is none.
std::string pair_terms(sql::Database& db, std::string_view pair) {
  db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_tri_terms USING fts5vocab(main, search_tri, 'row');");
  std::string low(pair);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::string high = low;
  high.back() = static_cast<char>(high.back() + 1);
  sql::Query q = db.query(kTermsSql);
  q.bind(1, low).bind(2, high);
  std::string terms;
  while (q.step()) {
    if (!terms.empty()) terms += " OR ";
    terms.push_back('"');
    for (char ch : q.text_view(0)) {
      if (ch == '"') terms.push_back('"');
      terms.push_back(ch);
    }
    terms.push_back('"');
  }
  return terms;
}

// Whether every search row is in the side tables. Rows that a writer added without them (an older build
// on the same store) are added first; a store that cannot take them is searched the older way.
bool side_ready(sql::Database& db) {
  try {
    search_side_catch_up(db);
    return search_side_complete(db);
  } catch (const Error&) {
    log::warn_caught(kSearchLogTarget, "bringing the trigram index up to date");
    return false;
  }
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
  // ASCII text, most of what is searched, lowers the same letter by letter; the conversions through UTF-16
  // are for the rest.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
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
    const bool side = !long_query && side_ready(db);
    if (side) {
      sql::Query q = db.query(kNewestSubstringSql);
      q.bind(1, pattern).bind(2, kSubstringRowLimit).bind(3, kNewestRows);
      while (q.step()) hits.push_back(row_hit(q, needle, true));
    }
    if (!side || static_cast<std::int64_t>(hits.size()) < kSubstringRowLimit) {
      hits.clear();
      const bool trigram = side && utf8::is_valid(needle) && decode(needle).size() >= kTrigramMinCodePoints;
      // Two ASCII characters, neither of them DEL (the upper end of the term range is the next byte).
      const bool pair = side && needle.size() == 2 &&
                        std::all_of(needle.begin(), needle.end(), [](char c) { return c > 0 && c < 0x7F; });
      const std::string terms = pair ? pair_terms(db, needle) : trigram ? trigram_terms(needle) : std::string();
      std::string tail(needle);
      for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      sql::Query q = db.query(long_query               ? kLongSubstringSql
                              : trigram                ? kTrigramSubstringSql
                              : pair && !terms.empty() ? kPairSubstringSql
                              : pair                   ? kTailSubstringSql
                                                       : kSubstringSql);
      q.bind(1, long_query ? std::string(needle) : pattern).bind(2, kSubstringRowLimit);
      if (trigram) q.bind(3, terms);
      if (pair && !terms.empty()) q.bind(3, terms).bind(4, tail);
      if (pair && terms.empty()) q.bind(3, tail);
      while (q.step()) hits.push_back(row_hit(q, needle, true));
    }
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
