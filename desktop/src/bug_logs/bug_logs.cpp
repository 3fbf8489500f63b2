#include "bug_logs/bug_logs.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "vory/platform/identity.h"
#include "vory/platform/known_folders.h"
#include "vory/base/utf8.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 11> kSensitiveKeys = {
    "token", "secret", "password", "passwd", "authorization", "api_key", "apikey", "key", "code", "session", "cookie"};
constexpr std::array<std::string_view, 3> kUserPrefixes = {"/Users/", "\\Users\\", "/home/"};
// A JSON object's Base64 (every JSON Web Token), OpenAI secret keys, Slack tokens; GitHub's personal
// access tokens.
constexpr std::array<std::string_view, 3> kTokenPrefixes3 = {"eyJ", "sk-", "xox"};
constexpr std::string_view kTokenPrefix4 = "ghp_";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_auth_scheme(std::string_view w) {
  const std::string l = lowered(w);
  return l == "basic" || l == "bearer";
}

bool sensitive(std::string_view key) {
  const std::string l = lowered(key);
  for (std::string_view k : kSensitiveKeys)
    if (l.find(k) != std::string::npos) return true;
  return false;
}

bool is_token(std::string_view word) {
  std::size_t a = 0, b = word.size();
  while (a < b && !alnum(word[a])) ++a;
  while (b > a && !alnum(word[b - 1])) --b;
  const std::string_view core = word.substr(a, b - a);
  if (core.size() >= 3)
    for (std::string_view p : kTokenPrefixes3)
      if (core.substr(0, 3) == p) return true;
  if (core.size() >= 4 && core.substr(0, 4) == kTokenPrefix4) return true;
  if (core.size() < 24) return false;
  bool has_digit = false, has_letter = false;
  for (char c : core) {
    if (!(alnum(c) || c == '+' || c == '-' || c == '.' || c == '=' || c == '_')) return false;
    has_digit |= digit(c);
    has_letter |= letter(c);
  }
  return has_digit && has_letter;
}

// Splits at Unicode white space; runs count as one separator, the ends disappear.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t at = pos;
    std::optional<char32_t> c = utf8::decode_at(line, pos);
    if (!c) {
      ++pos;  // not reached for valid text
      if (start == std::string_view::npos) start = at;
      continue;
    }
    if (utf8::is_white_space(*c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Each path part after the host that looks like a token: webhook addresses carry their secret there.
std::string scrub_url_path(std::string_view url) {
  std::string out;
  std::size_t slashes = 0, part_start = 0;
  for (std::size_t i = 0; i <= url.size(); ++i) {
    if (i < url.size() && url[i] != '/') continue;
    const std::string_view part = url.substr(part_start, i - part_start);
    // Parts 0..2 are the scheme, the empty part between its slashes, and the host.
    if (slashes >= 3 && is_token(part))
      out += "<token>";
    else
      out += part;
    if (i < url.size()) out += '/';
    ++slashes;
    part_start = i + 1;
  }
  return out;
}

void replace_user_names(std::string& line) {
  for (std::string_view prefix : kUserPrefixes) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = line.find(prefix, from);
      if (at == std::string::npos) break;
      const std::size_t name = at + prefix.size();
      std::size_t end = name;
      while (end < line.size()) {
        std::size_t next = end;
        std::optional<char32_t> c = utf8::decode_at(line, next);
        if (!c) {
          ++end;
          continue;
        }
        if (*c == '/' || *c == '\\' || *c == '"' || *c == '\'' || utf8::is_white_space(*c)) break;
        end = next;
      }
      if (std::string_view(line).substr(name, end - name) != "~") line.replace(name, end - name, "~");
      from = name + 1;
    }
  }
}

}  // namespace

std::string bug_scrub_line(std::string_view input, std::string_view home) {
  std::string line(input);
  if (home.size() > 1) {
    std::size_t from = 0;
    while ((from = line.find(home, from)) != std::string::npos) {
      line.replace(from, home.size(), "~");
      from += 1;
    }
  }
  replace_user_names(line);

  std::string out;
  bool after_scheme = false;  // the word follows "basic" or "bearer"
  bool after_key = false;     // the word follows a sensitive key with nothing after its separator
  for (std::string_view word : words_of(line)) {
    std::string w;
    const bool hide_scheme_value = after_scheme;
    const bool hide_key_value = after_key && !is_auth_scheme(word);
    after_scheme = after_key = false;
    if (hide_scheme_value || hide_key_value) {
      w = "<redacted>";
    } else if (is_auth_scheme(word)) {
      w = std::string(word);
      after_scheme = true;
    } else {
      const std::size_t sep = word.find_first_of("=:");
      if (sep != std::string_view::npos && sensitive(word.substr(0, sep))) {
        if (sep + 1 < word.size()) {
          w = std::string(word.substr(0, sep)) + "=<redacted>";
        } else {
          // "password:" with the value as the next word.
          w = std::string(word);
          after_key = true;
        }
      } else if (word.find('@') != std::string_view::npos && word.find('.') != std::string_view::npos &&
                 word.front() != '@') {
        w = "<email>";
      } else {
        const std::string l = lowered(word);
        std::size_t p = l.find("http://");
        if (p == std::string::npos) p = l.find("https://");
        if (p != std::string::npos) {
          const std::size_t q = word.find_first_of("?#", p);
          if (q != std::string_view::npos)
            w = std::string(word.substr(0, q)) + "?<query>";
          else
            w = std::string(word.substr(0, p)) + scrub_url_path(word.substr(p));
        } else if (is_token(word)) {
          w = "<token>";
        } else {
          w = std::string(word);
        }
      }
    }
    if (!out.empty()) out += ' ';
    out += w;
  }

  // At most 300 code points.
  std::size_t pos = 0, count = 0;
  while (pos < out.size() && count < kBugLogsLineChars) {
    if (!utf8::decode_at(out, pos)) ++pos;
    ++count;
  }
  if (pos < out.size()) {
    out.resize(pos);
    out += "\u2026";
  }
  return out;
}

std::string bug_report_logs_collect(const fs::path& log_dir, std::uint64_t budget, std::string_view home) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return {};
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    if (it->path().extension() != ".log") continue;
    std::error_code t_ec;
    const fs::file_time_type t = fs::last_write_time(it->path(), t_ec);
    if (t_ec) continue;
    if (!newest || t >= newest_time) {
      newest = it->path();
      newest_time = t;
    }
  }
  if (!newest) return {};

  std::ifstream in(*newest, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  const std::streamoff start = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(kBugLogsReadWindow));
  in.seekg(start);
  std::string raw(static_cast<std::size_t>(size - start), '\0');
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<std::size_t>(in.gcount()));
  const std::string text = utf8::make_valid(raw);

  std::vector<std::string> kept;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    const bool last = nl == std::string::npos;
    if (last) nl = text.size();
    std::string_view line(text.data() + from, nl - from);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("[WARN]") != std::string_view::npos || line.find("[ERROR]") != std::string_view::npos)
      kept.push_back(bug_scrub_line(line, home));
    if (last) break;
    from = nl + 1;
  }
  if (kept.size() > kBugLogsMostLines) kept.erase(kept.begin(), kept.end() - kBugLogsMostLines);

  std::uint64_t used = 0;
  std::size_t first = kept.size();
  while (first > 0 && used + kept[first - 1].size() + 1 <= budget) {
    used += kept[first - 1].size() + 1;
    --first;
  }
  std::string out;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string bug_home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && utf8::is_valid(v)) return v;
  }
  return {};
}

namespace {

// The log facility writes into the application data folder's logs/.
std::string bug_report_logs(const CommandCall&, std::optional<std::uint64_t> max_bytes) {
  const std::uint64_t budget = std::min(max_bytes.value_or(kBugLogsBudget), kBugLogsBudget);
  fs::path dir;
  try {
    dir = platform::app_data_dir(*platform::make_known_folders()) / "logs";
  } catch (const std::exception&) {
    return {};
  }
  return bug_report_logs_collect(dir, budget, bug_home_folder());
}

}  // namespace

void add_bug_logs_commands(std::vector<Command>& rows) {
  rows.push_back(command("bug_report_logs", Runs::Inline, bug_report_logs,
                         arg::optional(arg::integer<std::uint64_t>("maxBytes"))));
}

}  // namespace vory::desktop
