// Unified search over vory.db: exact substring hits, meeting narratives and ranked full-text hits from
// the one FTS5 table `search_fts`, plus the query splitter and the snippet rule that the other search
// features share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace vory::core {

// One search result; all texts are owned copies.
struct SearchHit {
  std::string source;  // file, clip, dictation or narrative
  std::string ref;
  std::string title;
  std::string body;  // the snippet, not the whole body
  std::int64_t at_ms = 0;
  bool exact = false;

  bool operator==(const SearchHit&) const = default;
};

// A search answers at most this many hits; each lookup statement has its own row limit.
inline constexpr std::size_t kSearchHitLimit = 50;
inline constexpr std::int64_t kSubstringRowLimit = 50;
inline constexpr std::int64_t kNarrativeRowLimit = 50;
inline constexpr std::int64_t kFullTextRowLimit = 100;
// The snippet window: 60 code points before the match, 200 code points in all.
inline constexpr std::size_t kSnippetLead = 60;
inline constexpr std::size_t kSnippetLength = 200;
inline constexpr std::string_view kNarrativeTitle = "Meeting memory";

// The maximal runs of alphanumeric code points, in order (ASCII letters and digits, and from U+00AA
// upward whatever Unicode calls alphabetic or numeric). Everything else separates terms.
std::vector<std::string> query_terms(std::string_view text);
// Each term without double quotes, quoted and made a prefix phrase, joined by spaces; nothing when the
// query has no term.
std::optional<std::string> fts_match_expression(std::string_view query);
// The LIKE pattern of a substring lookup: backslash, percent and underscore escaped with a backslash,
// wrapped in percent signs.
std::string like_pattern(std::string_view query);
// The snippet of `text` for `query`: at most 200 code points from 60 before the first caseless match
// (from the start when there is none), line breaks and tabs as spaces, "…" in front when it does not
// start at the beginning.
std::string text_find_caseless(std::string_view text, std::string_view query);

// One code point lower-cased one for one (the snippet rule's mapping).
char32_t lower_code_point(char32_t c);
// Full Unicode lower-casing of a UTF-8 text (invalid sequences become U+FFFD).
std::string unicode_lower(std::string_view text);

// The unified search; holds the Store's mutex for its whole run. Throws vory::Error with the store's text
// when the substring or the full-text statement fails.
std::vector<SearchHit> search_query(Store& store, std::string_view query);
// The same on a connection the caller has locked.
std::vector<SearchHit> search_query_locked(sql::Database& db, std::string_view query);

}  // namespace vory::core
