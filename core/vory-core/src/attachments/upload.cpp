#include "attachments/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "vory/base/base64.h"
#include "ask/upload.h"
#include "meetings/notes.h"
#include "text/text.h"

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
// 16 and 32 MiB. At most one byte past the upload limit is read, so a file that grew since intake costs
// no more memory than that and is still refused as too large. The path may since have become something
// else: opened without waiting (a FIFO would block until a writer came) and read only when a file.
std::optional<std::string> attachment_read_file(const std::filesystem::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t cap = limit + 1;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap)));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // A file that grew since its size was read: the rest as it comes, up to the cap.
      if (bytes.size() >= cap) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() + (64u << 10))));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Task<AttachmentUploadResult> upload_attachment(ApiClient account, AttachmentStore& store, std::string id,
                                               asio::any_io_executor blocking) {
  std::optional<AttachmentRef> entry = store.lookup(id);
  if (!entry) co_return AttachmentGone{};
  if (entry->file_id) co_return *entry->file_id;
  auto read = [path = entry->path] { return attachment_read_file(path, kAskUploadMaxBytes); };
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

namespace {

struct MailFile {
  AttachmentRef ref;
  std::string mime;  // as sent: a type outside the mail table goes as application/octet-stream
};

// The refusal of a file whose name, size or readability mail does not take, checked in that order.
std::optional<std::string> mail_file_refusal(const AttachmentRef& ref, std::uint64_t size, std::uint64_t& total) {
  if (size > kMailFileMaxBytes) return ref.name + " is over 25 MB.";
  if (total + size > kMailTotalMaxBytes) return std::string("The attachments are over 50 MB together.");
  total += size;
  return std::nullopt;
}

std::string cant_read(const AttachmentRef& ref) { return "Couldn't read " + ref.name + ". Add it again."; }

// Every attachment's record, read size and type; the sentence of the first refusal instead.
std::variant<std::vector<MailFile>, std::string> mail_files(AttachmentStore& store,
                                                            const std::vector<std::string>& ids) {
  std::vector<AttachmentRef> refs;
  refs.reserve(ids.size());
  for (const std::string& id : ids) {
    std::optional<AttachmentRef> ref = store.lookup(id);
    if (!ref) return std::string("An attached file is gone. Add it again.");
    refs.push_back(std::move(*ref));
  }
  std::vector<MailFile> files;
  std::uint64_t total = 0;
  for (AttachmentRef& ref : refs) {
    const std::size_t dot = ref.name.rfind('.');
    if (dot != std::string::npos && dot + 1 < ref.name.size()) {
      const std::string ext = ascii_lower(std::string_view(ref.name).substr(dot + 1));
      for (std::string_view refused : kMailRefusedExtensions) {
        if (ext == refused) return "Mail can't carry " + ref.name + ".";
      }
    }
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(ref.path, ec);
    if (ec || !std::ifstream(ref.path, std::ios::binary)) return cant_read(ref);
    if (auto refusal = mail_file_refusal(ref, size, total)) return std::move(*refusal);
    const bool known = std::find(kMailTypes.begin(), kMailTypes.end(), ref.mime) != kMailTypes.end();
    std::string mime = known ? ref.mime : std::string("application/octet-stream");
    files.push_back(MailFile{std::move(ref), std::move(mime)});
  }
  return files;
}

std::size_t base64_size(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + 2) / 3 * 4); }

}  // namespace

std::variant<std::string, MailRefusal> mail_request_body(AttachmentStore& store, const std::vector<std::string>& ids,
                                                         const nlohmann::json& fields) {
  auto checked = mail_files(store, ids);
  if (auto* sentence = std::get_if<std::string>(&checked)) return MailRefusal{std::move(*sentence)};
  const std::vector<MailFile>& files = std::get<std::vector<MailFile>>(checked);

  // The members as json_compact writes them, in ascending key order, "attachments" in its place.
  constexpr std::string_view kKey = "attachments";
  std::vector<std::string> before, after;
  for (const auto& [key, value] : fields.items()) {
    if (key == kKey) continue;
    (key < kKey ? before : after).push_back(json_compact(nlohmann::json(key)) + ":" + json_compact(value));
  }
  std::vector<std::string> names, types;
  std::size_t size = 2 + kKey.size() + 5;  // {"attachments":[ ]}
  for (const std::string& member : before) size += member.size() + 1;
  for (const std::string& member : after) size += member.size() + 1;
  for (const MailFile& f : files) {
    names.push_back(json_compact(nlohmann::json(f.ref.name)));
    types.push_back(json_compact(nlohmann::json(f.mime)));
    std::error_code ec;
    size += 48 + names.back().size() + types.back().size() + base64_size(std::filesystem::file_size(f.ref.path, ec));
  }

  std::string body;
  body.reserve(size);
  body += '{';
  for (const std::string& member : before) body.append(member).push_back(',');
  body += "\"attachments\":[";
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<std::string> bytes = attachment_read_file(files[i].ref.path, kMailFileMaxBytes);
    if (!bytes) return MailRefusal{cant_read(files[i].ref)};
    // The file may have changed since it was checked.
    if (auto refusal = mail_file_refusal(files[i].ref, bytes->size(), total)) return MailRefusal{std::move(*refusal)};
    if (i > 0) body += ',';
    body += "{\"content\":\"";
    base64::encode_append(body, *bytes);
    bytes.reset();
    body.append("\",\"filename\":").append(names[i]).append(",\"mime_type\":").append(types[i]).push_back('}');
  }
  body += ']';
  for (const std::string& member : after) body.append(",").append(member);
  body += '}';
  return body;
}

}  // namespace vory::core
