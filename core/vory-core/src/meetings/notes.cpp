#include "meetings/notes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "ask/upload.h"

#include "audio/segments.h"
#include "text/text.h"
#include "vory/base/base64.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {
namespace {

constexpr std::string_view kLogTarget = "vory_core::meetings";
constexpr std::string_view kFilesPrefix = "/api/v1/files/";
constexpr std::string_view kContentSuffix = "/content";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string sha256_key(std::string_view text) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- the store ----

struct ImageStore {
  Mutex mutex;
  std::unordered_map<std::string, std::string> entries VORY_GUARDED_BY(mutex);
};

ImageStore& image_store() {
  static ImageStore* store = new ImageStore();  // lives as long as the process, used from any thread
  return *store;
}

// A stored reference as it goes back into a double- or single-quoted attribute.
std::string attribute_escape(std::string_view reference) {
  std::string out;
  out.reserve(reference.size());
  for (char c : reference) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string attribute_unescape(std::string value) {
  value = replace_all(std::move(value), "&quot;", "\"");
  value = replace_all(std::move(value), "&#39;", "'");
  value = replace_all(std::move(value), "&lt;", "<");
  value = replace_all(std::move(value), "&gt;", ">");
  return replace_all(std::move(value), "&amp;", "&");
}

bool file_id_ok(std::string_view id) {
  if (id.empty() || id.size() > kFileIdMaxChars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// The Content-Type's media type in lower case; none when absent or not plain visible ASCII.
std::optional<std::string> media_type(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "content-type")) continue;
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    std::string_view type = value;
    type = type.substr(0, type.find(';'));
    return ascii_lower(trim_unicode(type));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> declared_length(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "content-length")) continue;
    const std::string_view digits = trim_unicode(value);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

bool notes_refusal_is(const ApiError& error, std::string_view text) {
  return error.kind() == ApiError::Kind::MissingRoute && error.text() == text;
}

bool meeting_identifier_ok(std::string_view id, bool allow_empty) {
  if (id.empty()) return allow_empty;
  if (id.size() > kMeetingIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// ---- HTML ----

std::vector<NotesSpan> meeting_notes_image_sources(std::string_view html) {
  const std::string lowered = ascii_lower(html);
  std::vector<NotesSpan> spans;
  std::size_t from = 0;
  while (true) {
    const std::size_t p = lowered.find("src=", from);
    if (p == std::string::npos) break;
    from = p + 4;
    if (p == 0) continue;
    const char before = html[p - 1];
    if (before != ' ' && before != '\t' && before != '\n' && before != '\f' && before != '\r') continue;
    if (p + 4 >= html.size()) break;
    const char quote = html[p + 4];
    if (quote != '"' && quote != '\'') continue;
    const std::size_t close = html.find(quote, p + 5);
    if (close == std::string_view::npos) break;
    spans.push_back(NotesSpan{p + 5, close});
    from = close;
  }
  return spans;
}

std::string meeting_notes_rewrite(std::string_view html, const std::vector<NotesReplacement>& replacements) {
  std::size_t size = html.size();
  for (const NotesReplacement& r : replacements) size = size - (r.span.end - r.span.begin) + r.text.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const NotesReplacement& r : replacements) {
    out.append(html.substr(at, r.span.begin - at));
    out.append(r.text);
    at = r.span.end;
  }
  out.append(html.substr(at));
  return out;
}

std::string meeting_html_escape(std::string_view line) {
  if (line.empty()) return "<p><br></p>";
  std::string out = "<p>";
  for (char c : line) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  out += "</p>";
  return out;
}

std::string meeting_notes_from_text(std::string_view text) {
  if (trim_unicode(text).empty()) return "";
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    out += meeting_html_escape(text.substr(start, i - start));
    if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return out;
}

std::string notes_image_data_url(std::string_view mime, std::string_view bytes) {
  std::string out;
  out.reserve(5 + mime.size() + 8 + 4 * ((bytes.size() + 2) / 3));
  out += "data:";
  out += mime;
  out += ";base64,";
  base64::encode_append(out, bytes);
  return out;
}

// ---- store ----

void notes_image_store(std::string_view data_url, std::string_view reference) {
  std::string key = sha256_key(data_url);
  ImageStore& store = image_store();
  MutexLock lock(store.mutex);
  if (store.entries.size() > kImageStoreMax) store.entries.clear();
  store.entries.insert_or_assign(std::move(key), std::string(reference));
}

std::optional<std::string> notes_image_lookup(std::string_view data_url) {
  const std::string key = sha256_key(data_url);
  ImageStore& store = image_store();
  MutexLock lock(store.mutex);
  auto it = store.entries.find(key);
  if (it == store.entries.end()) return std::nullopt;
  return it->second;
}

std::size_t notes_image_store_size() {
  ImageStore& store = image_store();
  MutexLock lock(store.mutex);
  return store.entries.size();
}

std::vector<NotesReplacement> meeting_notes_map_back(std::string_view html) {
  std::vector<NotesReplacement> out;
  ImageStore& store = image_store();
  MutexLock lock(store.mutex);
  for (const NotesSpan& span : meeting_notes_image_sources(html)) {
    const std::string_view value = html.substr(span.begin, span.end - span.begin);
    if (!value.starts_with("data:")) continue;
    auto it = store.entries.find(sha256_key(value));
    if (it == store.entries.end()) continue;
    out.push_back(NotesReplacement{span, attribute_escape(it->second)});
  }
  return out;
}

// ---- backend ----

Task<void> meetings_save_notes(ApiClient client, std::string meeting_id, std::string html) {
  if (!meeting_identifier_ok(meeting_id, false)) throw ApiError::missing_route(std::string(kBadMeetingId));
  std::string notes = meeting_notes_rewrite(html, meeting_notes_map_back(html));
  if (notes.size() > kNotesBytesMax) throw ApiError::missing_route(std::string(kNotesTooLarge));
  nlohmann::json body = nlohmann::json::object();
  body["notes"] = std::move(notes);
  std::string route = "/api/v1/intelligence/meetings/" + meeting_id + "/notes";
  co_await api_post_json(std::move(client), "PATCH", std::move(route), std::move(body));
}

std::vector<std::string> notes_image_allowed_hosts(const Endpoints& endpoints) {
  std::vector<std::string> hosts;
  for (const std::string* address : {&endpoints.chat_url, &endpoints.web_url}) {
    auto parsed = boost::urls::parse_absolute_uri(*address);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) continue;
    hosts.push_back(ascii_lower(parsed->encoded_host()));
  }
  return hosts;
}

std::optional<std::string> notes_image_file_id(std::string_view reference,
                                               const std::vector<std::string>& allowed_hosts) {
  std::string path;
  if (reference.starts_with("/") && !reference.starts_with("//")) {
    path = std::string(reference);
  } else {
    auto parsed = boost::urls::parse_absolute_uri(reference);
    if (!parsed) return std::nullopt;
    const std::string scheme = ascii_lower(parsed->scheme());
    const std::string host = ascii_lower(parsed->encoded_host());
    const bool loopback = host == "localhost" || host == "127.0.0.1";
    if (scheme != "https" && !(scheme == "http" && loopback)) return std::nullopt;
    // Credentials in a reference would be sent to whoever wrote them: never follow one.
    if (parsed->has_userinfo()) return std::nullopt;
    if (host.empty() || std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end()) {
      return std::nullopt;
    }
    path = std::string(parsed->encoded_path());
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (path.size() < kFilesPrefix.size() + kContentSuffix.size() || !path.starts_with(kFilesPrefix) ||
      !path.ends_with(kContentSuffix)) {
    return std::nullopt;
  }
  std::string id = path.substr(kFilesPrefix.size(), path.size() - kFilesPrefix.size() - kContentSuffix.size());
  if (!file_id_ok(id)) return std::nullopt;
  return id;
}

Task<std::string> notes_image_fetch(ApiClient client, std::string reference, NotesFetchOptions options) {
  const std::optional<std::string> id = notes_image_file_id(reference, notes_image_allowed_hosts(client.endpoints));
  if (!id) throw ApiError::missing_route(std::string(kNotANotesImage));

  // Filled on the blocking pool while the request runs; read only once it has ended.
  struct Reading {
    std::optional<std::string> refusal;
    std::string mime;
    std::string bytes;
  };
  auto reading = std::make_shared<Reading>();
  HttpRequest request =
      api_request_builder(client, "GET", client.endpoints.chat_url + std::string(kFilesPrefix) + *id + "/content");
  request.timeout = options.timeout;
  request.on_head = [reading](std::uint16_t status, const HeaderList& headers) {
    if (status < 200 || status > 299) return true;
    std::optional<std::string> mime = media_type(headers);
    if (!mime || !notes_image_mime(*mime)) {
      reading->refusal = std::string(kNotAnImage);
      return false;
    }
    reading->mime = std::move(*mime);
    if (std::optional<std::uint64_t> length = declared_length(headers); length && *length > kImageBytesMax) {
      reading->refusal = std::string(kImageTooLarge);
      return false;
    }
    return true;
  };
  // Whatever the head declared, no more than the limit (and the byte that passes it) is ever held.
  request.on_body = [reading](std::string_view chunk) {
    if (reading->bytes.size() + chunk.size() > kImageBytesMax) {
      reading->refusal = std::string(kImageTooLarge);
      return false;
    }
    reading->bytes.append(chunk);
    return true;
  };

  HttpResponse response;
  std::optional<ApiError> failed;
  try {
    response = co_await client.http->send(std::move(request));
  } catch (const ApiError& e) {
    failed = e;
  }
  if (reading->refusal) throw ApiError::missing_route(*reading->refusal);
  if (failed) throw *failed;
  const std::uint16_t status = response.status;
  if (status == 401) throw ApiError::not_signed_in();
  if (status == 403 || status == 404) throw ApiError::missing_route(std::string(kImageNotFound));
  if (status < 200 || status > 299) throw ApiError::http(status, "");
  std::string data_url = notes_image_data_url(reading->mime, reading->bytes);
  notes_image_store(data_url, reference);
  co_return data_url;
}

Task<std::string> notes_inline_images(ApiClient client, std::string html, NotesFetchOptions options) {
  std::vector<NotesSpan> spans = meeting_notes_image_sources(html);
  if (spans.size() > kInlineSpansMax) spans.resize(kInlineSpansMax);
  std::vector<NotesReplacement> replacements;
  for (const NotesSpan& span : spans) {
    if (replacements.size() >= kInlineImagesMax) break;
    std::string value = attribute_unescape(html.substr(span.begin, span.end - span.begin));
    if (value.find(kFilesPrefix) == std::string::npos) continue;
    try {
      std::string data_url = co_await notes_image_fetch(client, std::move(value), options);
      replacements.push_back(NotesReplacement{span, std::move(data_url)});
    } catch (const ApiError& e) {
      log::info(kLogTarget, "[notes] image not inlined: {}", e.display());
    }
  }
  co_return meeting_notes_rewrite(html, replacements);
}

// ---- upload ----

std::optional<std::string> notes_upload_mime(std::string_view mime) {
  std::string lowered = ascii_lower(trim_unicode(mime));
  if (!ask_upload_mime_allowed(lowered)) return std::nullopt;
  return lowered;
}

bool notes_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

std::optional<std::string> notes_upload_decode(std::string_view base64) {
  constexpr std::string_view kMarker = "base64,";
  if (const std::size_t at = base64.find(kMarker); at != std::string_view::npos) {
    base64 = base64.substr(at + kMarker.size());
  }
  std::optional<std::string> bytes = base64::decode(trim_unicode(base64));
  if (bytes && bytes->empty()) return std::nullopt;  // a file of no bytes would be stored as one
  return bytes;
}

}  // namespace vory::core
