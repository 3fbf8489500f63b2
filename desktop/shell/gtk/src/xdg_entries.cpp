#include "vory/shell/xdg_entries.h"

#include <vory/base/ascii.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace vory::shell {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string exec_line(const DesktopIdentity& id, std::string_view argument) {
  return desktop_exec_argument(id.executable.string()) + " " + std::string(argument);
}

// The blanks around a line of a desktop entry or mimeapps.list: spaces, tabs and the \r of a CRLF file.
constexpr std::string_view kLineBlanks = " \t\r";

}  // namespace

std::string link_for_log(std::string_view link) { return std::string(link.substr(0, link.find_first_of("?#"))); }

bool is_program_link(std::string_view text, std::string_view scheme) {
  return text.size() > scheme.size() && text.substr(0, scheme.size()) == scheme && text[scheme.size()] == ':';
}

std::string desktop_exec_argument(std::string_view arg) {
  // Field codes are written "%%"; an argument with a reserved character is quoted, with the double
  // quote, backquote, dollar and backslash escaped inside; then the value escapes every backslash again.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string unquoted;
  for (char c : arg) {
    if (c == '%')
      unquoted += "%%";
    else
      unquoted += c;
  }
  std::string quoted = unquoted;
  if (unquoted.empty() || unquoted.find_first_of(kReserved) != std::string::npos) {
    quoted = "\"";
    for (char c : unquoted) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else
      value += c;
  }
  return value;
}

std::string scheme_handler_entry(const DesktopIdentity& id, std::string_view scheme) {
  std::ostringstream o;
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=" << id.name << "\n"
    << "Exec=" << exec_line(id, "%u") << "\n"
    << "Terminal=false\n"
    << "NoDisplay=true\n"
    << "MimeType=x-scheme-handler/" << scheme << ";\n";
  return o.str();
}

std::string autostart_entry(const DesktopIdentity& id, std::string_view argument) {
  std::ostringstream o;
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=" << id.name << "\n"
    << "Exec=" << exec_line(id, desktop_exec_argument(argument)) << "\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  return o.str();
}

Outcome write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Outcome::failure("cannot make " + path.parent_path().string() + ": " + ec.message());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return Outcome::failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Outcome::failure("cannot replace " + path.string());
  }
  return Outcome::success();
}

Outcome register_scheme_handler(const DesktopIdentity& id, std::string_view scheme, const fs::path& data_home,
                                const fs::path& config_home) {
  const std::string entry_name = id.identifier + ".desktop";
  const fs::path entry = data_home / "applications" / entry_name;
  const std::string text = scheme_handler_entry(id, scheme);
  if (read_text(entry) != text)
    if (Outcome written = write_file_atomically(entry, text); !written) return written;

  // mimeapps.list: set the one key in [Default Applications], keep every other line as it is.
  const fs::path list = config_home / "mimeapps.list";
  const std::string key = "x-scheme-handler/" + std::string(scheme);
  const std::string line = key + "=" + entry_name;
  std::vector<std::string> lines;
  {
    std::istringstream in(read_text(list));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  bool in_defaults = false, seen_section = false, done = false;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = ascii_trim(lines[i], kLineBlanks);
    if (!t.empty() && t.front() == '[') {
      if (in_defaults && !done) {
        out.push_back(line);
        done = true;
      }
      in_defaults = t == "[Default Applications]";
      seen_section = seen_section || in_defaults;
      out.push_back(lines[i]);
      continue;
    }
    if (in_defaults && t.rfind(key + "=", 0) == 0) {
      if (!done) out.push_back(line);
      done = true;
      continue;
    }
    out.push_back(lines[i]);
  }
  if (!done) {
    if (!seen_section) out.push_back("[Default Applications]");
    out.push_back(line);
  }
  std::string joined;
  for (const std::string& l : out) joined += l + "\n";
  if (joined == read_text(list)) return Outcome::success();
  return write_file_atomically(list, joined);
}

XdgAutostart::XdgAutostart(DesktopIdentity id, fs::path config_home, std::string argument)
    : id_(std::move(id)), config_home_(std::move(config_home)), argument_(std::move(argument)) {}

fs::path XdgAutostart::entry_path() const { return config_home_ / "autostart" / (id_.identifier + ".desktop"); }

Outcome XdgAutostart::enable() { return write_file_atomically(entry_path(), autostart_entry(id_, argument_)); }

Outcome XdgAutostart::disable() {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec) return Outcome::failure("cannot remove " + entry_path().string() + ": " + ec.message());
  return Outcome::success();
}

bool XdgAutostart::is_enabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(entry_path(), ec)) return false;
  std::istringstream in(read_text(entry_path()));
  for (std::string l; std::getline(in, l);) {
    const std::string_view t = ascii_trim(l, kLineBlanks);
    if (t == "Hidden=true" || t == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

}  // namespace vory::shell
