#include "attachments/upload.h"

#include <array>
#include <fstream>
#include <iterator>

#include "vory/base/base64.h"
#include "ask/upload.h"
#include "meetings/notes.h"
#include "text.h"

namespace vory::core {

namespace {

constexpr std::array<std::string_view, 16> kMailRefusedExtensions = {
    "js", "sh", "exe", "bat", "cmd", "com", "pif", "scr", "vbs", "jar", "app", "deb", "pkg", "dmg", "ps1", "msi"};

constexpr std::array<std::string_view, 36> kMailTypes = {
    "image/jpeg",
    "image/jpg",
    "image/png",
    "image/gif",
    "image/bmp",
    "image/webp",
    "image/tiff",
    "image/svg+xml",
    "application/pdf",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "text/plain",
    "text/csv",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/rtf",
    "text/rtf",
    "application/zip",
    "application/x-zip-compressed",
    "application/x-rar-compressed",
    "application/x-tar",
    "application/gzip",
    "audio/mpeg",
    "audio/wav",
    "audio/ogg",
    "audio/mp4",
    "video/mp4",
    "video/avi",
    "video/quicktime",
    "video/x-msvideo",
    "application/json",
    "application/xml",
    "text/xml",
    "application/octet-stream",
};

}  // namespace

// One allocation of the file's size: grown as it is read, a 25 MiB file would pass through copies of
// 16 and 32 MiB.
std::optional<std::string> attachment_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::string bytes;
  if (!ec) bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A file that grew since its size was read: the rest as it comes.
  if (in) bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Task<AttachmentUploadResult> upload_attachment(ApiClient account, AttachmentStore& store, std::string id,
                                               asio::any_io_executor blocking) {
  std::optional<AttachmentRef> entry = store.lookup(id);
  if (!entry) co_return AttachmentGone{};
  if (entry->file_id) co_return *entry->file_id;
  auto read = [path = entry->path] { return attachment_read_file(path); };
  std::optional<std::string> bytes = co_await run_blocking(blocking, std::move(read));
  if (!bytes) co_return AttachmentGone{};
  auto upload = ask_upload_file(std::move(account), entry->name, entry->mime, std::move(*bytes), false);
  AskUploadResult result = co_await std::move(upload);
  if (auto* kind = std::get_if<AskErrorKind>(&result)) co_return *kind;
  std::string file_id = std::get<std::string>(std::move(result));
  store.set_file_id(id, file_id);
  co_return file_id;
}

std::string attachment_upload_sentence(const AttachmentUploadResult& failure) {
  if (std::holds_alternative<AttachmentGone>(failure)) return "This file is gone. Add it again";
  if (const auto* kind = std::get_if<AskErrorKind>(&failure)) {
    switch (*kind) {
      case AskErrorKind::unauthorized:
        return "Sign in again to attach";
      case AskErrorKind::timeout:
      case AskErrorKind::network_error:
        return "Can't reach Vory";
      case AskErrorKind::attachment_too_large:
        return "Over 20 MB, too large for Ask";
      default:
        break;
    }
  }
  return "Couldn't upload";
}

std::variant<nlohmann::ordered_json, std::string> mail_attachments(AttachmentStore& store,
                                                                   const std::vector<std::string>& ids) {
  std::vector<AttachmentRef> refs;
  refs.reserve(ids.size());
  for (const std::string& id : ids) {
    std::optional<AttachmentRef> ref = store.lookup(id);
    if (!ref) return std::string("An attached file is gone. Add it again.");
    refs.push_back(std::move(*ref));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::uint64_t total = 0;
  for (const AttachmentRef& ref : refs) {
    const std::size_t dot = ref.name.rfind('.');
    if (dot != std::string::npos && dot + 1 < ref.name.size()) {
      const std::string ext = ascii_lower(std::string_view(ref.name).substr(dot + 1));
      for (std::string_view refused : kMailRefusedExtensions) {
        if (ext == refused) return "Mail can't carry " + ref.name + ".";
      }
    }
    std::optional<std::string> bytes = attachment_read_file(ref.path);
    if (!bytes) return "Couldn't read " + ref.name + ". Add it again.";
    if (bytes->size() > kMailFileMaxBytes) return ref.name + " is over 25 MB.";
    if (total + bytes->size() > kMailTotalMaxBytes) return std::string("The attachments are over 50 MB together.");
    total += bytes->size();
    const bool known = std::find(kMailTypes.begin(), kMailTypes.end(), ref.mime) != kMailTypes.end();
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["filename"] = ref.name;
    item["content"] = base64::encode(*bytes);
    bytes.reset();
    item["mime_type"] = known ? ref.mime : std::string("application/octet-stream");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vory::core
