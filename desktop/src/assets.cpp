#include "assets.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <brotli/decode.h>

#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::desktop {

namespace {

constexpr std::string_view kTarget = "vory_desktop_lib::assets";

bool key_less(std::string_view a, std::string_view b) { return a < b; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The last extension of a path (".js"), or empty when its last segment has none.
std::string_view last_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

struct Signature {
  std::size_t offset;
  std::string_view magic;
  const char* type;
};

using namespace std::string_view_literals;

// File signatures that settle a type whatever the path says. Only signatures that plain text cannot
// start with, so that a script or page is never taken for something else.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{8, "WEBP"sv, "image/webp"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/x-icon"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    Signature{0, "OTTO"sv, "application/font-sfnt"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"},
    Signature{4, "ftyp"sv, "video/mp4"},
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
};

const char* sniff(std::string_view bytes) {
  for (const Signature& s : kSignatures) {
    if (bytes.size() >= s.offset + s.magic.size() && bytes.substr(s.offset, s.magic.size()) == s.magic) {
      if (s.offset == 8 && bytes.substr(0, 4) != "RIFF") continue;
      return s.type;
    }
  }
  return nullptr;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.raw_size, '\0');
  std::size_t decoded = entry.raw_size;
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(entry.size, entry.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.raw_size) return std::nullopt;
  return out;
}

// Replaces every occurrence of `token` by a fresh nonce; appends the policy source of each.
std::string replace_nonces(std::string_view text, std::string_view token, const NonceSource& nonce,
                           std::vector<std::string>& sources) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(token, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    const std::string n = std::to_string(nonce());
    out.append(n);
    sources.push_back("'nonce-" + n + "'");
    pos = at + token.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

AssetBundle::AssetBundle(std::span<const AssetEntry> assets, std::span<const std::string_view> script_hashes,
                         std::span<const PageHashes> pages)
    : assets_(assets), script_hashes_(script_hashes), pages_(pages) {
  if (!std::is_sorted(assets_.begin(), assets_.end(),
                      [](const AssetEntry& a, const AssetEntry& b) { return key_less(a.key, b.key); }))
    throw std::invalid_argument("asset table is not sorted by key");
  if (!std::is_sorted(pages_.begin(), pages_.end(),
                      [](const PageHashes& a, const PageHashes& b) { return key_less(a.key, b.key); }))
    throw std::invalid_argument("page hash table is not sorted by key");
}

const AssetEntry* AssetBundle::find(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return key_less(e.key, k); });
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

bool AssetBundle::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> AssetBundle::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  return decompress(*entry);
}

std::vector<std::string_view> AssetBundle::hashes_for(std::string_view page_key) const {
  std::vector<std::string_view> out(script_hashes_.begin(), script_hashes_.end());
  auto it = std::lower_bound(pages_.begin(), pages_.end(), page_key,
                             [](const PageHashes& p, std::string_view k) { return key_less(p.key, k); });
  if (it != pages_.end() && it->key == page_key) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

std::uint64_t secure_random_u64() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no secure random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::string asset_request_path(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  // Past the scheme and authority: "vory://localhost/panel.html" → "/panel.html".
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::size_t path_start = url.find('/', scheme_end + 3);
    url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
  }
  if (url.ends_with('/')) url.remove_suffix(1);
  return utf8::make_valid(percent_decode(url));
}

std::string asset_content_type(std::string_view requested_path, std::string_view resolved_key, std::string_view bytes) {
  if (!ends_with(resolved_key, ".svg")) {
    if (const char* sniffed = sniff(bytes)) return sniffed;
  }
  const std::string_view ext = last_extension(requested_path);
  if (ext.empty()) {
    // A page asked for without its extension ("/panel") is still a page: typed by the path alone it
    // would be a download, not a page.
    return ends_with(resolved_key, ".html") ? "text/html" : "application/octet-stream";
  }
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "text/html";
}

std::string csp_add_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources) {
  if (sources.empty()) return std::string(policy);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t semi = policy.find(';', pos);
    if (semi == std::string_view::npos) semi = policy.size();
    const std::string_view part = trim(policy.substr(pos, semi - pos));
    if (!part.empty()) parts.emplace_back(part);
    pos = semi + 1;
  }
  auto name_of = [](std::string_view part) { return part.substr(0, part.find_first_of(" \t")); };
  auto it = std::find_if(parts.begin(), parts.end(), [&](const std::string& p) { return name_of(p) == directive; });
  if (it == parts.end()) {
    parts.emplace_back(directive);
    it = parts.end() - 1;
  }
  std::string& d = *it;
  // Whole-token test for 'self'.
  bool has_self = false;
  for (std::size_t p = 0; p < d.size();) {
    const std::size_t sp = d.find(' ', p);
    const std::string_view tok = std::string_view(d).substr(p, sp == std::string::npos ? std::string::npos : sp - p);
    if (tok == "'self'") has_self = true;
    if (sp == std::string::npos) break;
    p = sp + 1;
  }
  if (!has_self) d += " 'self'";
  for (const std::string& s : sources) {
    d += ' ';
    d += s;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

AssetResponse serve_asset(const AssetBundle& bundle, std::string_view url, std::string_view origin,
                          std::string_view csp, const NonceSource& nonce) {
  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));

  std::string path = asset_request_path(url);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;

  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  const AssetEntry* entry = nullptr;
  for (const std::string& candidate : candidates) {
    entry = bundle.find(candidate);
    if (entry) break;
    log::debug(kTarget, "asset {} not found", candidate);
  }
  if (!entry) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "asset not found: " + key;
    return response;
  }
  response.resolved_key = std::string(entry->key);

  std::optional<std::string> bytes = decompress(*entry);
  if (!bytes) {
    // Only a broken build can get here: the table is written once, at build time.
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "asset is corrupt: " + response.resolved_key;
    return response;
  }

  if (ends_with(entry->key, ".html") && !csp.empty()) {
    std::vector<std::string> script_sources;
    std::vector<std::string> style_sources;
    std::string text = utf8::make_valid(*bytes);
    text = replace_nonces(text, kScriptNonceToken, nonce, script_sources);
    text = replace_nonces(text, kStyleNonceToken, nonce, style_sources);
    for (std::string_view h : bundle.hashes_for(entry->key)) script_sources.emplace_back(h);
    std::string policy = csp_add_sources(csp, "script-src", script_sources);
    policy = csp_add_sources(policy, "style-src", style_sources);
    response.headers.emplace_back("Content-Security-Policy", std::move(policy));
    bytes = std::move(text);
  }

  response.content_type = asset_content_type("/" + path, entry->key, *bytes);
  response.body = std::move(*bytes);
  return response;
}

}  // namespace vory::desktop
