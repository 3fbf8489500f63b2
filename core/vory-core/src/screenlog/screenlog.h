// The screen log's day files: one `Entry` per line in "<day>.jsonl" and one `Block` per line in
// "<day>.narrative.jsonl", in the data folder's `screenlog` folder. Lines are only appended, under one
// process-wide lock that also guards the deletion marks, so a deleted day stays deleted; readers take no
// lock and skip what does not parse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vory/base/thread_annotations.h"

namespace vory::core {

inline constexpr std::string_view kScreenlogFolder = "screenlog";
inline constexpr std::string_view kScreenlogTarget = "vory_core::screenlog";
inline constexpr std::string_view kCaptureLockFile = ".capture.lock";

// One item seen in a window (a note, a mail, a message).
struct Item {
  std::string kind, from, subject, snippet;
  std::optional<std::string> url;
  std::optional<std::string> at;  // the capture layer's own wording
  bool operator==(const Item&) const = default;
};

// One stretch of time in one window.
struct Entry {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string app, bundle, title;
  std::optional<std::string> url;
  double dwell_s = 0;
  double linger_s = 0;
  std::uint32_t changes = 0;
  std::string source;
  std::string excerpt;
  std::vector<Item> items;
  bool operator==(const Entry&) const = default;
};

struct AppTime {
  std::string app;
  std::int64_t ms = 0;
  bool operator==(const AppTime&) const = default;
};

// A condensed narrative of a span of the day.
struct Block {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::string engine;
  std::string narrative;
  std::vector<std::string> read, people, orgs, figures;
  std::vector<AppTime> apps;
  std::int64_t attention_ms = 0;
  std::uint64_t entries = 0;
  bool operator==(const Block&) const = default;
};

// The names other features know these records by.
using ScreenItem = Entry;
using ScreenSubItem = Item;

// ---- paths ----

// "<data>/screenlog/<day>.jsonl" and ".narrative.jsonl"; throw vory::Error "not a date: {day}" unless
// the day is a 10-byte "%Y-%m-%d" calendar date.
std::filesystem::path screenlog_items_path(const std::filesystem::path& data_dir, std::string_view day);
std::filesystem::path screenlog_narrative_path(const std::filesystem::path& data_dir, std::string_view day);

// ---- the file lock and the deletion marks ----

struct ScreenlogFiles {
  Mutex mutex;  // every append, both forgets
  std::map<std::string, std::int64_t, std::less<>> marks VORY_GUARDED_BY(mutex);
};
ScreenlogFiles& screenlog_file_lock();
std::string screenlog_day_mark_key(const std::filesystem::path& data_dir, std::string_view day);
std::string screenlog_clear_mark_key(const std::filesystem::path& data_dir);
// With the lock held: the later of the day's mark and the folder's clear mark, if any.
std::optional<std::int64_t> screenlog_mark_locked(const ScreenlogFiles& files, const std::filesystem::path& data_dir,
                                                  std::string_view day) VORY_REQUIRES(files.mutex);

// ---- encoding ----

std::string screenlog_entry_json(const Entry& e);
std::string screenlog_block_json(const Block& b);
// The float as the shortest text that reads back to it, always with a point or an exponent.
void screenlog_put_float(std::string& out, double v);
void screenlog_put_text(std::string& out, std::string_view text);

// ---- writing ----

// Appends the entry to the file of its start's local day, unless a deletion mark later than its start
// applies (then nothing is written and ok is returned). Throws vory::Error with the system's text.
void screenlog_append_entry(const std::filesystem::path& data_dir, const Entry& e);
// Creates the folder, appends the text and "\n", closes the file. The caller holds the file lock.
// A file whose last byte is not "\n" (a line torn by a crash) first gets one, so the torn line costs
// only itself. Throws vory::Error with the system's text.
void screenlog_append_line(const std::filesystem::path& path, std::string_view text);
// Appends the block to the file of its from_ms's local day unless a mark later than its to_ms applies.
// With the lock held. Throws vory::Error.
void screenlog_append_block_locked(const ScreenlogFiles& files, const std::filesystem::path& data_dir, const Block& b)
    VORY_REQUIRES(files.mutex);

// Marks the day deleted now and removes its two files. Throws vory::Error ("not a date: {}" before
// anything changes, or the system's text).
void screenlog_forget_day(const std::filesystem::path& data_dir, std::string_view day, std::int64_t now_ms);
// Marks the whole log cleared now and removes every "*.jsonl" file of the folder; `.capture.lock` and
// other files stay. A missing folder is nothing to remove; one that exists but cannot be listed is an
// error; a file that vanished after the listing counts as removed.
void screenlog_forget_all(const std::filesystem::path& data_dir, std::int64_t now_ms);

// ---- reading ----

// One entry line; nothing when it is not one. Never throws.
std::optional<Entry> screenlog_entry_from_json(std::string_view line);
// The same, for callers that want the failure as vory::Error.
ScreenItem screenlog_item_from_json(std::string_view line);
std::optional<Block> screenlog_block_from_json(std::string_view line);
// Entries by start_ms (stable); empty for a bad day or an unreadable file.
std::vector<Entry> screenlog_read_items(const std::filesystem::path& data_dir, std::string_view day);
// The same lines as the views read them: an entry line is accepted exactly when the strict reader
// accepts it, but `excerpt`, `source`, `linger_s` and `changes` are only checked, never kept (they stay
// empty), and no DOM is built. The line must be valid UTF-8, as the file readers check before. Never
// throws.
std::optional<Entry> screenlog_view_entry_from_json(std::string_view line);
// The entry as that reader keeps it.
Entry screenlog_view_fields(Entry e);
std::vector<Entry> screenlog_read_view_items(const std::filesystem::path& data_dir, std::string_view day);
// Blocks by from_ms (stable), narratives in the second person; empty for a bad day or unreadable file.
std::vector<Block> screenlog_read_narrative(const std::filesystem::path& data_dir, std::string_view day);

// The string elements of the object's array member `key`, in order; empty otherwise.
std::vector<std::string> json_string_list(const nlohmann::json& value, std::string_view key);
// The elements of an array that read as an `Item`, in order; empty for anything but an array.
std::vector<Item> screenlog_items_lenient(const nlohmann::json& value);

// Parses one JSON value (surrounding white space allowed, nothing else after it). A member key that
// occurs twice in the top-level object sets `top_duplicate`; inside nested values the last one wins.
// Nothing when the text is not JSON.
std::optional<nlohmann::json> screenlog_parse_line(std::string_view text, bool& top_duplicate);
// An `Entry` from a parsed object; nothing when a field breaks the rules.
std::optional<Entry> screenlog_entry_from_value(const nlohmann::json& object);

// The day keys of the folder's "%Y-%m-%d.jsonl" files, newest first; empty for a missing folder.
std::vector<std::string> list_jsonl_files(const std::filesystem::path& folder);

}  // namespace vory::core
