#include "ask/upload.h"

#include <algorithm>
#include <array>

#include <uuid/uuid.h>

#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace {

constexpr std::array<std::string_view, 16> kAllowedMime = {
    "text/csv",
    "text/html",
    "text/plain",
    "image/png",
    "image/gif",
    "image/jpeg",
    "image/webp",
    "image/heic",
    "image/heif",
    "application/pdf",
    "application/json",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
};

constexpr std::size_t kMaxNameChars = 120;

}  // namespace

bool ask_upload_mime_allowed(std::string_view mime) {
  return std::find(kAllowedMime.begin(), kAllowedMime.end(), mime) != kAllowedMime.end();
}

std::optional<std::string> ask_clean_file_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  const std::string valid = utf8::make_valid(name);
  std::string_view rest = valid;
  std::size_t pos = 0;
  while (pos < rest.size() && count < kMaxNameChars) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8::decode_at(rest, pos);
    if (!c) break;  // cannot happen on a valid text
    if (*c < 32 || (*c >= 127 && *c <= 159) || *c == '"' || *c == '/' || *c == ';' || *c == '\\') continue;
    kept.append(rest.substr(start, pos - start));
    ++count;
  }
  std::string_view out = trim_unicode(kept);
  while (!out.empty() && out.front() == '.') out.remove_prefix(1);
  if (out.empty()) return std::nullopt;
  return std::string(out);
}

std::string_view ask_default_file_name(std::string_view mime) {
  if (mime == "image/png") return "attachment.png";
  if (mime == "image/gif") return "attachment.gif";
  if (mime == "image/jpeg") return "attachment.jpg";
  if (mime == "image/webp") return "attachment.webp";
  return "attachment";
}

std::string ask_multipart_body(std::string_view boundary, std::string_view file_name, std::string_view mime,
                               std::string_view bytes) {
  std::string body;
  body.reserve(bytes.size() + boundary.size() * 2 + file_name.size() + mime.size() + 128);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"").append(file_name).append("\"\r\n");
  body.append("Content-Type: ").append(mime).append("\r\n");
  body.append("\r\n");
  body.append(bytes);
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

std::string ask_new_boundary() {
  uuid_t id;
  uuid_generate_random(id);  // version 4, RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "vory-";
  for (const unsigned char x : id) {
    out += kHex[x >> 4];
    out += kHex[x & 0x0F];
  }
  return out;
}

Task<AskUploadResult> ask_upload_file(ApiClient account, std::optional<std::string> file_name, std::string mime,
                                      std::string bytes, bool share_with_org) {
  if (bytes.size() > kAskUploadMaxBytes) co_return AskErrorKind::attachment_too_large;
  if (!ask_upload_mime_allowed(mime)) co_return AskErrorKind::attachment_failed;
  std::optional<std::string> name = file_name ? ask_clean_file_name(*file_name) : std::nullopt;
  if (!name) name = std::string(ask_default_file_name(mime));

  const std::string boundary = ask_new_boundary();
  std::string url = account.endpoints.chat_url + std::string(kFilesUploadPath);
  if (share_with_org) url += "?share=org";
  HttpRequest request = api_request_builder(account, "POST", std::move(url));
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = ask_multipart_body(boundary, *name, mime, bytes);
  std::string().swap(bytes);  // the body holds them now; cleared, the room would stay for the whole send
  request.timeout = kAskUploadLimit;

  HttpResponse response;
  try {
    auto send = account.http->send(std::move(request));
    response = co_await std::move(send);
  } catch (const ApiError& e) {
    co_return e.is_timeout() ? AskErrorKind::timeout : AskErrorKind::attachment_failed;
  } catch (const boost::system::system_error&) {
    throw;  // an abort ends the caller's task
  } catch (const std::exception&) {
    co_return AskErrorKind::attachment_failed;
  }
  const std::uint16_t status = response.status;
  if (status == 401 || status == 403) co_return AskErrorKind::unauthorized;
  if (status == 413) co_return AskErrorKind::attachment_too_large;
  if (status == 415) co_return AskErrorKind::attachment_failed;
  if (status >= 200 && status <= 299) {
    const nlohmann::json doc = vory::json::parse_or_discarded(response.body);
    if (doc.is_object()) {
      auto it = doc.find("file_id");
      if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) co_return it->get<std::string>();
    }
    co_return AskErrorKind::attachment_failed;
  }
  log::warn(kAskLogTarget, "[ask] upload failed: HTTP {}", status);
  co_return AskErrorKind::attachment_failed;
}

}  // namespace vory::core
