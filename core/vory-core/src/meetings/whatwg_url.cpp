#include "meetings/whatwg_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets, byte by byte (every byte of a non-ASCII character is above 0x7E).
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }

template <typename InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || (c >= 1 && c <= 0x1F) || c == '%' || c == 0x7F;
}

// UTS #46 ToASCII with the standard's flags: no hyphen or length checks, no STD3 rules, not transitional.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One IPv4 part: decimal, 0x hex or 0 octal; nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = 0;
    if (base == 16 && is_hex(c))
      d = hex_value(c);
    else if (base == 10 && is_digit(c))
      d = c - '0';
    else if (base == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid address: an error anyway
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = host.find('.', pos);
    parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  const std::vector<std::string_view> parts = split_dots(host);
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_parse(std::string_view host) {
  const std::vector<std::string_view> parts = split_dots(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// A bracketed IPv6 host is kept as written, lower-cased, once its characters are those of an address.
std::optional<std::string> ipv6_host(std::string_view inside) {
  if (inside.empty()) return std::nullopt;
  for (char c : inside) {
    if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
  }
  return "[" + ascii_lower(inside) + "]";
}

std::optional<std::string> host_parse(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return percent_encode(input, c0_control_set);
  }
  const std::string domain = utf8::make_valid(percent_decode(input));
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return ipv4_parse(*ascii);
  return ascii_lower(*ascii);
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string path_parse(std::string_view input, bool special) {
  std::vector<std::string> out;
  std::string_view rest = input;
  if (!rest.empty() && (rest[0] == '/' || (special && rest[0] == '\\')))
    rest.remove_prefix(1);
  else if (rest.empty() && !special)
    return {};
  for (;;) {
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '/' || (special && rest[i] == '\\')) {
        cut = i;
        break;
      }
    }
    const bool last = cut == std::string_view::npos;
    const std::string_view seg = last ? rest : rest.substr(0, cut);
    if (double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(percent_encode(seg, path_set));
    }
    if (last) break;
    rest.remove_prefix(cut + 1);
  }
  std::string path;
  for (const std::string& seg : out) {
    path += '/';
    path += seg;
  }
  return path;
}

}  // namespace

std::optional<WhatwgUrl> whatwg_url_parse(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view in = input;

  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < in.size() &&
         (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' || in[colon] == '.'))
    ++colon;
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;
  WhatwgUrl url;
  url.scheme = ascii_lower(in.substr(0, colon));
  const bool special = special_scheme(url.scheme);
  std::string_view rest = in.substr(colon + 1);
  // The fragment takes no part.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (url.scheme == "file") {
    // A file URL's host is empty or a name, never a meeting's: it is read as one without a host.
    return url;
  }
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host = authority.substr(0, i);
        port = authority.substr(i + 1);
        break;
      }
    }
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (!port.empty()) {
      std::size_t lead = 0;
      while (lead + 1 < port.size() && port[lead] == '0') ++lead;
      if (port.size() - lead > 5 || std::stoul(std::string(port.substr(lead))) > 65535) return std::nullopt;
    }
    if (host.empty()) {
      if (special) return std::nullopt;
    } else {
      std::optional<std::string> parsed = host_parse(host, special);
      if (!parsed) return std::nullopt;
      url.host = std::move(*parsed);
    }
  }
  const std::size_t q = rest.find('?');
  url.path = path_parse(rest.substr(0, q), special);
  if (q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    url.query = special ? percent_encode(query, special_query_set) : percent_encode(query, query_set);
  }
  return url;
}

}  // namespace vory::core
