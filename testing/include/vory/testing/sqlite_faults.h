// Failing reads on a live SQLite connection, for tests of callers that must tell a failed read from an
// absent value. The connection's authorizer refuses reading one table's column: every statement that
// reads it fails inside SQLite itself (at prepare, or at its next step once SQLite re-prepares it),
// while statements that only write the table still run.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>

namespace vory::testing {

class RefusedColumnRead {
 public:
  RefusedColumnRead(sqlite3* db, std::string table, std::string column)
      : db_(db), table_(std::move(table)), column_(std::move(column)) {
    sqlite3_set_authorizer(db_, &RefusedColumnRead::decide, this);
  }
  ~RefusedColumnRead() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  RefusedColumnRead(const RefusedColumnRead&) = delete;
  RefusedColumnRead& operator=(const RefusedColumnRead&) = delete;

 private:
  static int decide(void* self, int action, const char* table, const char* column, const char* /*db*/,
                    const char* /*trigger*/) {
    const auto* r = static_cast<const RefusedColumnRead*>(self);
    if (action != SQLITE_READ || table == nullptr || column == nullptr) return SQLITE_OK;
    return std::string_view(table) == r->table_ && std::string_view(column) == r->column_ ? SQLITE_DENY : SQLITE_OK;
  }

  sqlite3* db_;
  std::string table_;
  std::string column_;
};

}  // namespace vory::testing
