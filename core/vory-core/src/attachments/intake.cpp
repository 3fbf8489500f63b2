#include "attachments/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "meetings/notes.h"
#include "text/text.h"
#include "vory/base/base64.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

std::string last_component(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() && path.has_parent_path()) name = path.parent_path().filename().string();
  return utf8::make_valid(name);
}

}  // namespace

std::vector<Attachment> attach_paths(AttachmentStore& store, const std::vector<std::filesystem::path>& paths) {
  std::vector<Attachment> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    const std::string name = last_component(path);
    // stat() follows links and opens nothing, so a FIFO or a device never blocks the intake.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      out.push_back(Attachment::refused(name, std::string(kAttachCantRead)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out.push_back(Attachment::refused(name, std::string(kAttachFolder)));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      out.push_back(Attachment::refused(name, std::string(kAttachCantRead)));
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kAttachmentMaxBytes) {
      out.push_back(Attachment::refused(name, std::string(kAttachTooLarge)));
      continue;
    }
    if (size == 0) {
      out.push_back(Attachment::refused(name, std::string(kAttachEmpty)));
      continue;
    }
    Attachment a;
    a.mime = mime_for_name(name).value_or("application/octet-stream");
    a.name = display_name(name, a.mime);
    a.id = new_attachment_id();
    a.size = size;
    a.preview = image_preview(path, a.mime, size);
    store.insert(a.id, StoredAttachment{path, a.name, a.mime, std::nullopt, store.clock().mono_now(), false});
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> attach_decode_base64(std::string_view base64, std::string_view& error) {
  if (base64.size() > kAttachBase64MaxChars) {
    error = kAttachTooLarge;
    return std::nullopt;
  }
  const std::size_t marker = base64.find("base64,");
  if (marker != std::string_view::npos) base64.remove_prefix(marker + 7);
  std::optional<std::string> bytes = base64::decode(trim_unicode(base64));
  if (!bytes) {
    error = kAttachCantRead;
    return std::nullopt;
  }
  if (bytes->empty()) {
    error = kAttachEmpty;
    return std::nullopt;
  }
  if (bytes->size() > kAttachmentMaxBytes) {
    error = kAttachTooLarge;
    return std::nullopt;
  }
  return bytes;
}

std::variant<Attachment, std::string> keep_bytes(AttachmentStore& store, std::string bytes, std::string name,
                                                 std::string mime, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::string(kAttachCantKeep);
  store.purge_expired();
  store.sweep_folder(folder);

  Attachment a;
  a.id = new_attachment_id();
  const std::filesystem::path path = folder / a.id;
  // O_EXCL: an id is new, so an existing file of that name is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(kAttachCantKeep);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (written != bytes.size() || !closed) {
    std::filesystem::remove(path, ec);
    return std::string(kAttachCantKeep);
  }
  a.size = bytes.size();
  a.name = std::move(name);
  a.mime = std::move(mime);
  // The preview is made from the bytes in hand rather than by reading the file back.
  if (a.mime.size() >= 6 && a.mime.starts_with("image/") && a.size <= kAttachmentPreviewMaxBytes) {
    a.preview = notes_image_data_url(a.mime, bytes);
  }
  store.insert(a.id, StoredAttachment{path, a.name, a.mime, std::nullopt, store.clock().mono_now(), true});
  return a;
}

void DroppedPaths::set(std::vector<std::filesystem::path> paths) {
  Drop d{std::move(paths), clock_.mono_now()};
  std::optional<Drop> old;
  MutexLock lock(mutex_);
  old = std::exchange(drop_, std::move(d));
}

std::vector<std::filesystem::path> DroppedPaths::take() {
  std::optional<Drop> d;
  {
    MutexLock lock(mutex_);
    d = std::exchange(drop_, std::nullopt);
  }
  if (!d) return {};
  const MonoTime now = clock_.mono_now();
  const Duration age = now > d->at ? now - d->at : Duration::zero();
  if (age > kDropMaxAge) return {};
  return std::move(d->paths);
}

std::vector<std::filesystem::path> clipboard_file_paths(std::string_view text, bool gnome_copied_files) {
  std::vector<std::filesystem::path> out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode(text.substr(pos, end - pos));
    pos = end + 1;
    // The GNOME list begins with its verb ("copy" or "cut"); a uri-list may hold comments.
    const bool verb = gnome_copied_files && first;
    first = false;
    if (verb || line.empty() || line.front() == '#') continue;
    auto uri = boost::urls::parse_uri(line);
    if (!uri || uri->scheme() != "file") continue;
    const std::string host = std::string(uri->encoded_host());
    if (!host.empty() && host != "localhost") continue;
    std::string path = uri->path();
    if (path.empty() || path.front() != '/') continue;
    out.emplace_back(std::move(path));
    if (end == text.size()) break;
  }
  return out;
}

}  // namespace vory::core
