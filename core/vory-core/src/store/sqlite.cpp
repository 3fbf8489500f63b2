#include "sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "vory/base/error.h"

namespace vory::core::sql {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

}  // namespace

// ---- Query ----

Query::Query(Query&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Query::~Query() {
  if (stmt_ != nullptr) {
    // The return code of reset repeats the last step's error, which the caller has already seen.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Query::fail() const { throw vory::Error(db_->error_text()); }

void Query::check_bind(int rc) const {
  if (rc != SQLITE_OK) fail();
}

Query& Query::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Query& Query::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Query& Query::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Query& Query::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Query& Query::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Query& Query::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

bool Query::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

void Query::run() {
  while (step()) {}
}

void Query::type_error(int column, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  throw vory::Error(fmt::format("column {} ({}) holds {}, expected {}", column, name ? name : "?",
                                storage_class_name(sqlite3_column_type(stmt_, column)), expected));
}

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Query::text(int column) const { return std::string(text_view(column)); }

std::string_view Query::text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) type_error(column, "text");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

std::int64_t Query::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) type_error(column, "integer");
  return sqlite3_column_int64(stmt_, column);
}

std::string Query::text_or_empty(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_TEXT:
      return text(column);
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt_, column));
    default:
      return {};
  }
}

int Query::column_count() const { return sqlite3_column_count(stmt_); }

std::optional<std::string> Query::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Query::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

// ---- Database ----

void Database::StmtDeleter::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

namespace {

// A path as an SQLite file URI: the three characters that end or escape its path part are encoded.
std::string immutable_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) full = path;
  std::string uri = "file:";
  for (const char c : full.string()) {
    if (c == '%' || c == '?' || c == '#')
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      uri += c;
  }
  return uri + "?immutable=1";
}

}  // namespace

Database Database::open(const std::filesystem::path& path, Mode mode) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  std::string name = path.string();
  if (mode == Mode::ReadOnly) flags = SQLITE_OPEN_READONLY;
  if (mode == Mode::Immutable) {
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    name = immutable_uri(path);
  }
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw vory::Error(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  // SQLite falls back to reading only when the file is write-protected; a store that cannot save must
  // fail its opening rather than lose every later write.
  if (mode == Mode::ReadWriteCreate && sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close(db);
    throw vory::Error(sqlite3_errstr(SQLITE_READONLY));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
  cache_.clear();  // statements are finalised before the connection closes
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

void Database::exec(std::string_view script) {
  const std::string text(script);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw vory::Error(std::move(error));
  }
}

Query Database::query(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      throw vory::Error(error_text());
    }
    it = cache_.emplace(std::move(key), std::unique_ptr<sqlite3_stmt, StmtDeleter>(stmt)).first;
  } else if (sqlite3_stmt_busy(it->second.get())) {
    // A second run of a statement whose rows are still being read would reset the first one under its
    // reader's feet; the callers never nest the same statement.
    throw vory::Error(fmt::format("statement already in use: {}", sql));
  }
  return Query(*this, it->second.get());
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::string Database::error_text() const { return sqlite3_errmsg(db_); }

// ---- Transaction ----

Transaction::Transaction(Database& db) : db_(db), nested_(sqlite3_get_autocommit(db.handle()) == 0) {
  db_.exec(nested_ ? "SAVEPOINT vory_tx" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (done_) return;
  // A rollback fails only when there is no transaction left (SQLite rolled it back itself after an
  // error such as a full disk), and then there is nothing to undo.
  if (nested_) {
    sqlite3_exec(db_.handle(), "ROLLBACK TO vory_tx; RELEASE vory_tx", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  db_.exec(nested_ ? "RELEASE vory_tx" : "COMMIT");
  done_ = true;
}

}  // namespace vory::core::sql
