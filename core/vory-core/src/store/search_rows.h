#pragma once
// The rows of the shared full-text index `search_fts`, and what the store keeps beside it so that no
// keystroke, copy or delete reads the whole index:
// - `search_ref` maps each search row's rowid to its source, reference and time, so a row is found and
//   deleted by rowid (the index's `source` and `ref` columns are not searchable, so a WHERE on them reads
//   every row);
// - `search_tri` is a trigram index of the same titles and bodies, under the same rowids, so a substring
//   of three characters or more is looked up instead of scanned for. It keeps which rows hold a trigram,
//   not where (a twentieth of the size with positions): a lookup gives the rows that hold every trigram of
//   the query, and LIKE keeps those that hold the query itself.
// Every writer of search rows goes through these functions, on the locked connection. A store written by
// an older build has search rows without their side rows: those are added once, in small batches
// (`search_side_backfill`), and until that is done every lookup takes the older, slower statements, with
// the same results.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace vory::core {

// The last two characters of a title or body, ASCII letters lowered: a query of two characters that
// ends a text has no trigram of that text to be found by, so it is found by this.
std::string search_tail(std::string_view text);

// Creates the side tables when missing. A store that already had search rows then needs its backfill.
void search_side_open(sql::Database& db);

// True when every search row has its side rows, so that lookups may use them.
bool search_side_complete(sql::Database& db);

// Adds side rows for at most about `max_rows` older search rows (fewer when their text is long); true
// when nothing is left to add. Each call is one short transaction.
bool search_side_backfill(sql::Database& db, int max_rows);

// Gives side rows to search rows that a writer added without them (an older build on the same store).
void search_side_catch_up(sql::Database& db);

void search_row_add(sql::Database& db, std::string_view source, std::string_view ref, std::string_view title,
                    std::string_view body, std::int64_t at_ms);

// Every search row of that source and reference.
void search_row_delete(sql::Database& db, std::string_view source, std::string_view ref);

// Every search row of that source older than `cutoff_ms`.
void search_rows_delete_before(sql::Database& db, std::string_view source, std::int64_t cutoff_ms);

// Every search row of that source.
void search_rows_delete_source(sql::Database& db, std::string_view source);

}  // namespace vory::core
