// A thin RAII layer over the SQLite C API: one connection, statements prepared once and kept in a
// cache keyed by their SQL text, strict column reads and scoped transactions.
//
// Every failure throws vory::Error whose message is SQLite's own text, unchanged, so callers can pass it
// on as "the database's error". A Database is not thread-safe; the Store puts it behind a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace vory::core::sql {

// Every connection of the program waits this long on a database locked by another connection before a
// statement fails: the Store and the snapshot store write the same file.
inline constexpr int kBusyTimeoutMs = 5000;

class Database;

// One run of a cached prepared statement. Binding indexes start at 1 as in the SQL text (?1, ?2, ...);
// column indexes start at 0. On destruction the statement is reset and its bindings cleared, so the
// next user of the cached statement starts clean.
class Query {
 public:
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  ~Query();

  Query& bind(int index, std::string_view text);
  Query& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, std::int64_t value);
  Query& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Query& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Query& bind(int index, double value);
  Query& bind_null(int index);
  Query& bind(int index, const std::optional<std::string>& text);
  Query& bind(int index, const std::optional<std::int64_t>& value);

  // Advances to the next row: true when a row is there, false when the statement is done.
  bool step();
  // Runs a statement that returns no rows (or whose rows are of no interest) to its end.
  void run();

  // Strict reads: a column of another storage class (NULL included) is an error naming the column.
  std::string text(int column) const;
  // The same text without a copy; it lives until the next step or the end of the query.
  std::string_view text_view(int column) const;
  std::int64_t int64(int column) const;
  // Optional reads: NULL gives nothing; any other class than the expected one is an error.
  std::optional<std::string> opt_text(int column) const;
  std::optional<std::int64_t> opt_int64(int column) const;
  bool is_null(int column) const;
  // Lenient read for tables whose columns hold any type: a text as it is, an integer in decimal,
  // anything else (NULL, real, blob) as the empty text.
  std::string text_or_empty(int column) const;
  int column_count() const;

 private:
  friend class Database;
  Query(Database& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  [[noreturn]] void fail() const;
  void check_bind(int rc) const;
  [[noreturn]] void type_error(int column, const char* expected) const;

  Database* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Immutable: the main file alone, read as it lies on disk, with no locks and without its write-ahead
  // log (SQLite's "immutable" open), so nothing in the log is read or taken into the file.
  enum class Mode { ReadWriteCreate, ReadOnly, Immutable };

  // Opens (and, in ReadWriteCreate mode, creates) the file and sets the busy timeout. Nothing else is
  // done to the file: a damaged one fails at its first statement with SQLite's own text.
  static Database open(const std::filesystem::path& path, Mode mode = Mode::ReadWriteCreate);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements separated by semicolons, stopping at the first failure.
  void exec(std::string_view script);

  // The cached prepared statement for this SQL text; prepared on first use.
  Query query(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // SQLite's text for the connection's last error.
  std::string error_text() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close() noexcept;

  struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtDeleter>> cache_;
};

// BEGIN IMMEDIATE on construction (the write lock is taken up front, so a second connection waits on the
// busy timeout instead of failing halfway through); ROLLBACK on destruction unless committed. Inside a
// transaction already open on the connection it becomes a savepoint, so operations that are atomic on
// their own stay atomic when a caller runs them inside a larger change.
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool nested_ = false;
  bool done_ = false;
};

}  // namespace vory::core::sql
