#include "search/file_index.h"

#include <dirent.h>

#include <iterator>

#include "search/extract.h"
#include "store/search_rows.h"
#include "vory/base/error.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO file_index(path, name, folder, size, mtime_ms, indexed_ms) VALUES(?1,?2,?3,?4,?5,?6)\n"
    "             ON CONFLICT(path) DO UPDATE SET name=excluded.name, size=excluded.size, "
    "mtime_ms=excluded.mtime_ms, indexed_ms=excluded.indexed_ms";
constexpr std::string_view kSelectRow = "SELECT size, mtime_ms FROM file_index WHERE path=?1";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether base followed by the components [it, end) names a regular file. A name whose bytes are not
// UTF-8 is recorded with U+FFFD in their place, which names no file; such a component is looked for among
// the names of its directory that read as the same text.
bool regular_file_as_recorded(const std::filesystem::path& base, std::filesystem::path::const_iterator it,
                              std::filesystem::path::const_iterator end) {
  if (it == end) return names_regular_file(base);
  const std::string& part = it->native();
  const auto next = std::next(it);
  if (regular_file_as_recorded(base / *it, next, end)) return true;
  if (part.find(kReplacementCharacter) == std::string::npos) return false;
  DIR* d = ::opendir(base.empty() ? "." : base.c_str());
  if (!d) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == part || utf8::make_valid(name) != part) continue;
    found = regular_file_as_recorded(base / std::string(name), next, end);
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::optional<std::int64_t> stat_mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void file_index_put(Store& store, const std::filesystem::path& path, std::string_view folder,
                    const std::optional<std::string>& text, std::int64_t indexed_ms) {
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    size = static_cast<std::int64_t>(st.st_size);
    mtime = stat_mtime_ms(st);
  }
  const std::string ref = path_text(path);
  const std::string name = path_name_text(path);

  Store::Lock locked = store.lock();
  sql::Database& db = locked.db();
  // One transaction: a process killed between the statements must not leave a recorded file without its
  // search row (the next walk would find the row unchanged and never add it). A failing statement rolls
  // the three back, so the next walk records the file again.
  sql::Transaction tx(db);
  search_row_delete(db, "file", ref);
  db.query(kUpsert).bind(1, ref).bind(2, name).bind(3, folder).bind(4, size).bind(5, mtime).bind(6, indexed_ms).run();
  search_row_add(db, "file", ref, name, text.value_or(""), mtime.value_or(indexed_ms));
  tx.commit();
}

bool file_index_unchanged(Store& store, const std::filesystem::path& path, std::uint64_t size,
                          std::optional<std::int64_t> mtime_ms) {
  try {
    Store::Lock locked = store.lock();
    sql::Query q = locked.db().query(kSelectRow);
    q.bind(1, path_text(path));
    if (!q.step()) return false;
    const std::optional<std::int64_t> stored_size = q.opt_int64(0);
    const std::optional<std::int64_t> stored_mtime = q.opt_int64(1);
    return stored_size && static_cast<std::uint64_t>(*stored_size) == size && stored_mtime == mtime_ms;
  } catch (const Error&) {
    return false;
  }
}

std::size_t file_index_prune(Store& store, const std::vector<WatchedFolder>& folders) {
  return file_index_prune(store, [&] { return std::optional(folders); });
}

std::size_t file_index_prune(Store& store,
                             const std::function<std::optional<std::vector<WatchedFolder>>()>& folders_now) {
  std::vector<std::string> paths;
  {
    Store::Lock locked = store.lock();
    sql::Query q = locked.db().query("SELECT path FROM file_index");
    while (q.step()) paths.push_back(q.text_or_empty(0));
  }
  const std::optional<std::vector<WatchedFolder>> folders = folders_now();
  if (!folders) return 0;
  std::vector<std::string> gone;
  for (std::string& p : paths) {
    const std::filesystem::path path(p);
    bool covered = false;
    // Recorded paths are text: a folder is compared as text too, so that one whose name is not UTF-8
    // still covers its files.
    for (const WatchedFolder& f : *folders) covered = covered || path_within(path_text(f.path), path);
    if (!covered || !regular_file_as_recorded({}, path.begin(), path.end())) gone.push_back(std::move(p));
  }
  if (gone.empty()) return 0;
  Store::Lock locked = store.lock();
  sql::Database& db = locked.db();
  sql::Transaction tx(db);
  for (const std::string& p : gone) {
    search_row_delete(db, "file", p);
    db.query("DELETE FROM file_index WHERE path=?1").bind(1, p).run();
  }
  tx.commit();
  return gone.size();
}

}  // namespace vory::core
