#include "dictation/records.h"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cards.h"
#include "dictation/cleanup.h"
#include "runtime.h"
#include "store.h"
#include "text.h"

namespace vory::core {
namespace {

namespace fs = std::filesystem;

std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}
DictationDaylogWriter& writer_slot() {
  static DictationDaylogWriter w;
  return w;
}

std::int64_t wall_ms(Runtime& rt) { return std::max<std::int64_t>(rt.clock().now_ms(), 0); }

}  // namespace

std::mutex& dictated_words_mutex() {
  static std::mutex m;
  return m;
}

fs::path dictated_words_path(const fs::path& data_dir) { return data_dir / "daylog" / kDictatedFileName; }

std::string dictation_local_day(std::int64_t at_ms) {
  const std::time_t secs = static_cast<std::time_t>(at_ms >= 0 ? at_ms / 1000 : (at_ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<std::map<std::string, std::uint32_t>> dictated_words_read(const fs::path& data_dir) {
  std::map<std::string, std::uint32_t> out;
  const fs::path path = dictated_words_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return ec ? std::nullopt : std::optional(out);
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      return std::map<std::string, std::uint32_t>{};
    out[it.key()] = it->get<std::uint32_t>();
  }
  return out;
}

void dictated_words_add(const fs::path& data_dir, std::int64_t at_ms, std::size_t words) {
  if (words == 0) return;
  std::lock_guard lock(dictated_words_mutex());
  std::optional<std::map<std::string, std::uint32_t>> days = dictated_words_read(data_dir);
  if (!days) return;  // there but unreadable: replacing it would lose the other days
  std::uint32_t& count = (*days)[dictation_local_day(at_ms)];
  const std::uint64_t sum = static_cast<std::uint64_t>(count) + words;
  count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
  while (days->size() > kDictatedDaysKept) days->erase(days->begin());
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [day, n] : *days) doc[day] = n;
  std::error_code ec;
  fs::create_directories(data_dir / "daylog", ec);
  const fs::path path = dictated_words_path(data_dir);
  const fs::path tmp = fs::path(path).replace_extension("json.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << doc.dump();
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

void dictation_store_history(Store& store, const DictationHistoryRow& row) {
  try {
    auto lock = store.lock();
    sql::Database& db = lock.db();
    db.query(
          "INSERT INTO dictation(raw, cleaned, app, lang, route, outcome, keyup_to_text_ms, total_ms, at_ms) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)")
        .bind(1, row.raw)
        .bind(2, row.cleaned)
        .bind(3, row.app)
        .bind(4, row.lang)
        .bind(5, row.route)
        .bind(6, row.outcome)
        .bind(7, row.keyup_to_text_ms)
        .bind(8, row.total_ms)
        .bind(9, row.at_ms)
        .run();
    const std::int64_t id = db.last_insert_rowid();
    db.query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES('dictation', ?1, ?2, ?3, ?4)")
        .bind(1, std::to_string(id))
        .bind(2, row.app.value_or("Dictation"))
        .bind(3, row.cleaned)
        .bind(4, row.at_ms)
        .run();
    const std::int64_t cutoff = row.at_ms - kDictationRetentionMs;
    db.query("DELETE FROM search_fts WHERE source='dictation' AND CAST(at_ms AS INTEGER) < ?1").bind(1, cutoff).run();
    db.query("DELETE FROM dictation WHERE at_ms < ?1").bind(1, cutoff).run();
  } catch (const std::exception&) {
    // Records never change the dictation's outcome; a later dictation retries the retention.
  }
}

void dictation_set_daylog_writer(DictationDaylogWriter writer) {
  std::lock_guard lock(writer_mutex());
  writer_slot() = std::move(writer);
}

DictationDaylogWriter dictation_daylog_writer() {
  std::lock_guard lock(writer_mutex());
  return writer_slot();
}

void dictation_record(Runtime& runtime, const DictationHistoryRow& row, bool screen_activity) {
  dictated_words_add(runtime.data_dir(), wall_ms(runtime), dictation_word_count(row.cleaned));
  if (screen_activity && !trim_unicode(row.cleaned).empty()) {
    if (DictationDaylogWriter writer = dictation_daylog_writer())
      writer(DictationDaylogLine{runtime.data_dir(), row.cleaned, row.app, wall_ms(runtime)});
  }
  DictationHistoryRow stored = row;
  stored.at_ms = wall_ms(runtime);
  dictation_store_history(runtime.store(), stored);
  if (row.outcome == "copied") {
    Card card;
    card.id = fmt::format("{}{}", kCopiedCardPrefix, wall_ms(runtime));
    card.kind = CardKind::system;
    card.tier = "dictation-copied";
    card.title = "Copied";
    card.body = "Paste with Ctrl+V.";
    card_set_primary(card, "dismiss", "OK");
    card_set_secondary(card, "dismiss", "Close");
    runtime.cards().push(std::move(card));
  }
}

}  // namespace vory::core
