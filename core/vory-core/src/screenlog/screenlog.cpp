#include "screenlog/screenlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "daylog/daylog.h"
#include "screenlog/text_rules.h"
#include "vory/base/error.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path day_file(const fs::path& data_dir, std::string_view day, std::string_view suffix) {
  if (day.size() != 10 || !is_day_key(day)) throw Error(fmt::format("not a date: {}", day));
  return data_dir / kScreenlogFolder / (std::string(day) + std::string(suffix));
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Builds a DOM from the parser's events, noting a key given twice in the top-level object.
class LineSax {
 public:
  json root;
  bool top_duplicate = false;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    json* o = put(json::object());
    stack_.push_back(o);
    if (stack_.size() == 1) top_keys_.clear();
    return true;
  }
  bool key(json::string_t& k) {
    if (stack_.size() == 1 && !top_keys_.insert(k).second) top_duplicate = true;
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put(json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  json* put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];  // a repeated key keeps the last value
    slot = std::move(v);
    return &slot;
  }

  std::vector<json*> stack_;
  std::set<std::string, std::less<>> top_keys_;
  std::string key_;
};

// ---- typed field readers over a parsed object ----

std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// A text member that must be a string when present.
bool read_text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A string or null (absent).
bool read_opt_text(const json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_number(const json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

std::optional<Item> item_from_value(const json& o) {
  if (!o.is_object()) return std::nullopt;
  Item item;
  auto kind = o.find("kind");
  if (kind == o.end() || !kind->is_string()) return std::nullopt;
  item.kind = kind->get<std::string>();
  const bool has_subject = o.contains("subject");
  const bool has_thread = o.contains("subject_or_thread");
  if (has_subject && has_thread) return std::nullopt;
  if (!read_text(o, "from", item.from) || !read_text(o, has_thread ? "subject_or_thread" : "subject", item.subject) ||
      !read_text(o, "snippet", item.snippet) || !read_opt_text(o, "url", item.url) || !read_opt_text(o, "at", item.at))
    return std::nullopt;
  return item;
}

bool string_array(const json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_array()) return false;
  for (const json& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

std::optional<Block> block_from_value(const json& o) {
  if (!o.is_object()) return std::nullopt;
  Block b;
  auto from = o.find("from_ms");
  auto to = o.find("to_ms");
  auto engine = o.find("engine");
  auto narrative = o.find("narrative");
  if (from == o.end() || to == o.end() || engine == o.end() || narrative == o.end()) return std::nullopt;
  const auto f = as_i64(*from);
  const auto t = as_i64(*to);
  if (!f || !t || !engine->is_string() || !narrative->is_string()) return std::nullopt;
  b.from_ms = *f;
  b.to_ms = *t;
  b.engine = engine->get<std::string>();
  b.narrative = narrative->get<std::string>();
  if (!string_array(o, "read", b.read) || !string_array(o, "people", b.people) || !string_array(o, "orgs", b.orgs) ||
      !string_array(o, "figures", b.figures))
    return std::nullopt;
  if (auto apps = o.find("apps"); apps != o.end()) {
    if (!apps->is_array()) return std::nullopt;
    for (const json& a : *apps) {
      if (!a.is_object()) return std::nullopt;
      auto app = a.find("app");
      auto ms = a.find("ms");
      if (app == a.end() || ms == a.end() || !app->is_string()) return std::nullopt;
      const auto m = as_i64(*ms);
      if (!m) return std::nullopt;
      b.apps.push_back({app->get<std::string>(), *m});
    }
  }
  if (auto at = o.find("attention_ms"); at != o.end()) {
    const auto v = as_i64(*at);
    if (!v) return std::nullopt;
    b.attention_ms = *v;
  }
  if (auto n = o.find("entries"); n != o.end()) {
    const auto v = as_u64(*n);
    if (!v) return std::nullopt;
    b.entries = *v;
  }
  return b;
}

// The whole file as UTF-8 text, or nothing.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // Read into a buffer of the file's size: a growing stream would hold up to twice a large day file.
  const std::streamoff size = in.tellg();
  std::string text;
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(text.data(), size);
    // A file cut shorter meanwhile keeps what was read.
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  }
  if (in.bad()) return std::nullopt;
  return text;
}

template <typename T, typename Parse>
std::vector<T> read_lines(const std::optional<std::string>& text, Parse parse) {
  std::vector<T> out;
  if (!text) return out;
  // UTF-8 is checked line by line: a crash that cut a line inside a character must cost that line only,
  // not the whole day and every line appended after it.
  screenlog_for_each_line(*text, [&](std::string_view line) {
    if (!utf8::is_valid(line)) return true;
    if (std::optional<T> v = parse(line)) out.push_back(std::move(*v));
    return true;
  });
  return out;
}

void put_int(std::string& out, std::int64_t v) { out += fmt::format_int(v).str(); }
void put_uint(std::string& out, std::uint64_t v) { out += fmt::format_int(v).str(); }

void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_text_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    screenlog_put_text(out, list[i]);
  }
  out += ']';
}

}  // namespace

fs::path screenlog_items_path(const fs::path& data_dir, std::string_view day) {
  return day_file(data_dir, day, ".jsonl");
}

fs::path screenlog_narrative_path(const fs::path& data_dir, std::string_view day) {
  return day_file(data_dir, day, ".narrative.jsonl");
}

ScreenlogFiles& screenlog_file_lock() {
  static ScreenlogFiles files;
  return files;
}

std::string screenlog_day_mark_key(const fs::path& data_dir, std::string_view day) {
  return fmt::format("day:{}:{}", data_dir.string(), day);
}

std::string screenlog_clear_mark_key(const fs::path& data_dir) { return fmt::format("clear:{}", data_dir.string()); }

std::optional<std::int64_t> screenlog_mark_locked(const ScreenlogFiles& files, const fs::path& data_dir,
                                                  std::string_view day) {
  std::optional<std::int64_t> mark;
  for (const std::string& key : {screenlog_day_mark_key(data_dir, day), screenlog_clear_mark_key(data_dir)}) {
    if (auto it = files.marks.find(key); it != files.marks.end())
      mark = std::max(mark.value_or(it->second), it->second);
  }
  return mark;
}

// ---- encoding ----

void screenlog_put_float(std::string& out, double v) {
  if (!std::isfinite(v)) v = std::isnan(v) ? 0.0 : std::copysign(std::numeric_limits<double>::max(), v);
  std::array<char, 32> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  out += s;
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void screenlog_put_text(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

std::string screenlog_entry_json(const Entry& e) {
  std::string out;
  out.reserve(128 + e.excerpt.size() + e.title.size());
  out += '{';
  put_key(out, "start_ms", true);
  put_int(out, e.start_ms);
  put_key(out, "end_ms");
  put_int(out, e.end_ms);
  put_key(out, "app");
  screenlog_put_text(out, e.app);
  put_key(out, "bundle");
  screenlog_put_text(out, e.bundle);
  put_key(out, "title");
  screenlog_put_text(out, e.title);
  if (e.url) {
    put_key(out, "url");
    screenlog_put_text(out, *e.url);
  }
  put_key(out, "dwell_s");
  screenlog_put_float(out, e.dwell_s);
  put_key(out, "linger_s");
  screenlog_put_float(out, e.linger_s);
  put_key(out, "changes");
  put_uint(out, e.changes);
  put_key(out, "source");
  screenlog_put_text(out, e.source);
  put_key(out, "excerpt");
  screenlog_put_text(out, e.excerpt);
  if (!e.items.empty()) {
    put_key(out, "items");
    out += '[';
    for (std::size_t i = 0; i < e.items.size(); ++i) {
      const Item& it = e.items[i];
      if (i) out += ',';
      out += '{';
      put_key(out, "kind", true);
      screenlog_put_text(out, it.kind);
      put_key(out, "from");
      screenlog_put_text(out, it.from);
      put_key(out, "subject");
      screenlog_put_text(out, it.subject);
      put_key(out, "snippet");
      screenlog_put_text(out, it.snippet);
      if (it.url) {
        put_key(out, "url");
        screenlog_put_text(out, *it.url);
      }
      if (it.at) {
        put_key(out, "at");
        screenlog_put_text(out, *it.at);
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string screenlog_block_json(const Block& b) {
  std::string out = "{";
  put_key(out, "from_ms", true);
  put_int(out, b.from_ms);
  put_key(out, "to_ms");
  put_int(out, b.to_ms);
  put_key(out, "engine");
  screenlog_put_text(out, b.engine);
  put_key(out, "narrative");
  screenlog_put_text(out, b.narrative);
  put_key(out, "read");
  put_text_list(out, b.read);
  put_key(out, "people");
  put_text_list(out, b.people);
  put_key(out, "orgs");
  put_text_list(out, b.orgs);
  put_key(out, "figures");
  put_text_list(out, b.figures);
  put_key(out, "apps");
  out += '[';
  for (std::size_t i = 0; i < b.apps.size(); ++i) {
    if (i) out += ',';
    out += '{';
    put_key(out, "app", true);
    screenlog_put_text(out, b.apps[i].app);
    put_key(out, "ms");
    put_int(out, b.apps[i].ms);
    out += '}';
  }
  out += ']';
  put_key(out, "attention_ms");
  put_int(out, b.attention_ms);
  put_key(out, "entries");
  put_uint(out, b.entries);
  out += '}';
  return out;
}

// ---- writing ----

void screenlog_append_line(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error(fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(fmt::format("open {}: {}", path.string(), system_text(errno)));
  std::string line;
  line.reserve(text.size() + 2);
  // A last line that a crash cut off ends here, so the new line stays whole.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line += '\n';
  }
  line += text;
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw Error(fmt::format("write {}: {}", path.string(), system_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throw Error(fmt::format("close {}: {}", path.string(), system_text(errno)));
}

void screenlog_append_entry(const fs::path& data_dir, const Entry& e) {
  const std::string day = daylog_local_day(e.start_ms);
  const fs::path path = screenlog_items_path(data_dir, day);
  ScreenlogFiles& files = screenlog_file_lock();
  MutexLock lock(files.mutex);
  if (auto mark = screenlog_mark_locked(files, data_dir, day); mark && e.start_ms < *mark) return;
  screenlog_append_line(path, screenlog_entry_json(e));
}

void screenlog_append_block_locked(const ScreenlogFiles& files, const fs::path& data_dir, const Block& b) {
  const std::string day = daylog_local_day(b.from_ms);
  const fs::path path = screenlog_narrative_path(data_dir, day);
  if (auto mark = screenlog_mark_locked(files, data_dir, day); mark && b.to_ms < *mark) return;
  screenlog_append_line(path, screenlog_block_json(b));
}

void screenlog_forget_day(const fs::path& data_dir, std::string_view day, std::int64_t now_ms) {
  const fs::path items = screenlog_items_path(data_dir, day);
  const fs::path narrative = screenlog_narrative_path(data_dir, day);
  ScreenlogFiles& files = screenlog_file_lock();
  MutexLock lock(files.mutex);
  files.marks[screenlog_day_mark_key(data_dir, day)] = std::max<std::int64_t>(0, now_ms);
  std::optional<std::string> failed;  // the second file goes even when the first cannot
  for (const fs::path& p : {items, narrative}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && !failed) failed = ec.message();
  }
  if (failed) throw Error(*failed);
}

void screenlog_forget_all(const fs::path& data_dir, std::int64_t now_ms) {
  ScreenlogFiles& files = screenlog_file_lock();
  MutexLock lock(files.mutex);
  files.marks[screenlog_clear_mark_key(data_dir)] = std::max<std::int64_t>(0, now_ms);
  const fs::path folder = data_dir / kScreenlogFolder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw Error(ec.message());
  }
  // Error texts reach the user: the system's message without the data folder's path. A file that cannot be
  // removed does not keep the others: the rest go, and the first failure is reported once all were tried.
  std::optional<std::string> failed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8::make_valid(it->path().filename().string());
    if (name.size() < 6 || !name.ends_with(".jsonl")) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    if (rec && rec != std::errc::no_such_file_or_directory && !failed) failed = rec.message();
  }
  // A listing that stopped part-way has not removed everything: that is a failure, not a clear.
  if (ec && !failed) failed = ec.message();
  if (failed) throw Error(*failed);
}

// ---- reading ----

std::optional<json> screenlog_parse_line(std::string_view text, bool& top_duplicate) {
  top_duplicate = false;
  // nlohmann's reader ends its input at a NUL byte and would take what stands before it for the line.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  LineSax sax;
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax, json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  top_duplicate = sax.top_duplicate;
  if (!ok) return std::nullopt;
  return std::move(sax.root);
}

std::optional<Entry> screenlog_entry_from_value(const json& o) {
  if (!o.is_object()) return std::nullopt;
  Entry e;
  auto start = o.find("start_ms");
  auto end = o.find("end_ms");
  if (start == o.end() || end == o.end()) return std::nullopt;
  const auto s = as_i64(*start);
  const auto t = as_i64(*end);
  if (!s || !t) return std::nullopt;
  e.start_ms = *s;
  e.end_ms = *t;
  if (!read_text(o, "app", e.app) || !read_text(o, "bundle", e.bundle) || !read_text(o, "title", e.title) ||
      !read_text(o, "source", e.source) || !read_text(o, "excerpt", e.excerpt) || !read_opt_text(o, "url", e.url) ||
      !read_number(o, "dwell_s", e.dwell_s) || !read_number(o, "linger_s", e.linger_s))
    return std::nullopt;
  if (auto c = o.find("changes"); c != o.end()) {
    const auto v = as_u64(*c);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    e.changes = static_cast<std::uint32_t>(*v);
  }
  if (auto items = o.find("items"); items != o.end()) e.items = screenlog_items_lenient(*items);
  return e;
}

std::optional<Entry> screenlog_entry_from_json(std::string_view line) {
  bool dup = false;
  std::optional<json> v = screenlog_parse_line(line, dup);
  if (!v || dup) return std::nullopt;
  return screenlog_entry_from_value(*v);
}

ScreenItem screenlog_item_from_json(std::string_view line) {
  std::optional<Entry> e = screenlog_entry_from_json(line);
  if (!e) throw Error("screen item: not an entry line");
  return std::move(*e);
}

std::optional<Block> screenlog_block_from_json(std::string_view line) {
  bool dup = false;
  std::optional<json> v = screenlog_parse_line(line, dup);
  if (!v || dup) return std::nullopt;
  return block_from_value(*v);
}

namespace {

template <typename Parse>
std::vector<Entry> read_entries(const fs::path& data_dir, std::string_view day, Parse parse) {
  if (day.size() != 10 || !is_day_key(day)) return {};
  std::vector<Entry> out = read_lines<Entry>(read_text_file(screenlog_items_path(data_dir, day)), parse);
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.start_ms < b.start_ms; });
  return out;
}

}  // namespace

std::vector<Entry> screenlog_read_items(const fs::path& data_dir, std::string_view day) {
  return read_entries(data_dir, day, screenlog_entry_from_json);
}

std::vector<Entry> screenlog_read_view_items(const fs::path& data_dir, std::string_view day) {
  return read_entries(data_dir, day, screenlog_view_entry_from_json);
}

std::vector<Block> screenlog_read_narrative(const fs::path& data_dir, std::string_view day) {
  if (day.size() != 10 || !is_day_key(day)) return {};
  std::vector<Block> out =
      read_lines<Block>(read_text_file(screenlog_narrative_path(data_dir, day)), screenlog_block_from_json);
  std::stable_sort(out.begin(), out.end(), [](const Block& a, const Block& b) { return a.from_ms < b.from_ms; });
  for (Block& b : out) b.narrative = second_person_rewrite(b.narrative);
  return out;
}

std::vector<std::string> json_string_list(const json& value, std::string_view key) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return out;
  for (const json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<Item> screenlog_items_lenient(const json& value) {
  std::vector<Item> out;
  if (!value.is_array()) return out;
  for (const json& e : value) {
    if (std::optional<Item> item = item_from_value(e)) out.push_back(std::move(*item));
  }
  return out;
}

std::vector<std::string> list_jsonl_files(const fs::path& folder) {
  std::vector<std::string> days;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 16 || name.substr(10) != ".jsonl" || !is_day_key(name.substr(0, 10))) continue;
    days.push_back(name.substr(0, 10));
  }
  std::sort(days.begin(), days.end(), std::greater<>());
  return days;
}

}  // namespace vory::core
