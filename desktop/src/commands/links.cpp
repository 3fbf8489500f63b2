#include "commands/links.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "text/text.h"
#include <vory/base/ascii.h>

namespace vory::desktop {
namespace {

// Browsers accept blanks, quotes and non-ASCII text after the host and send them percent-encoded; the
// stricter address parser needs them encoded first. The host itself is left alone.
std::string encode_after_host(std::string_view text) {
  std::size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  std::size_t tail = text.find_first_of("/?#", start + 3);
  if (tail == std::string_view::npos) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(text.substr(0, tail));
  for (char ch : text.substr(tail)) {
    auto c = static_cast<unsigned char>(ch);
    const bool unsafe =
        c >= 0x80 || c < 0x20 || c == 0x7F || std::string_view(" \"<>`{}|^").find(ch) != std::string_view::npos;
    if (unsafe) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

WebLink parse_web_link(std::string_view text) {
  std::string cleaned;
  // Tabs and line breaks inside an address are dropped, as browsers do when a link is pasted.
  for (char c : ascii_trim(text))
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);

  cleaned = encode_after_host(cleaned);
  auto parsed = boost::urls::parse_uri(cleaned);
  if (!parsed) return {std::nullopt, kNotALink};
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = vory::ascii_lower(url.scheme());
  if (scheme != "http" && scheme != "https") return {std::nullopt, kOnlyWebLinks};
  if (!url.has_authority() || url.encoded_host().empty()) return {std::nullopt, kNotALink};

  // Written out part by part: scheme and host in lower case, a default port left out, "/" for an
  // empty path; the rest exactly as given.
  std::string out = scheme + "://";
  if (url.has_userinfo()) {
    out.append(url.encoded_userinfo());
    out.push_back('@');
  }
  out += vory::ascii_lower(url.encoded_host());
  if (url.has_port()) {
    const std::string_view port = url.port();
    const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!port.empty() && !default_port) {
      out.push_back(':');
      out.append(port);
    }
  }
  out += url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
  if (url.has_query()) {
    out.push_back('?');
    out.append(url.encoded_query());
  }
  if (url.has_fragment()) {
    out.push_back('#');
    out.append(url.encoded_fragment());
  }
  return {std::move(out), {}};
}

shell::Response open_link(const CommandCall& call, std::string url) {
  WebLink link = parse_web_link(url);
  if (!link.url) return shell::Response::err(std::string(link.failure));
  shell::Outcome opened = call.shell.open_url(*link.url);
  if (!opened) return shell::Response::err(opened.error());
  return shell::Response::ok();
}

shell::Response tray_open_menubar_settings(const CommandCall& call) {
  shell::Outcome opened = call.shell.open_url(kMenubarSettingsAddress);
  if (!opened) return shell::Response::err(opened.error());
  return shell::Response::ok();
}

void add_link_commands(std::vector<Command>& rows) {
  rows.push_back(command("open_link", Runs::Inline, open_link, arg::text("url")));
  rows.push_back(command("tray_open_menubar_settings", Runs::Inline, tray_open_menubar_settings));
}

}  // namespace vory::desktop
