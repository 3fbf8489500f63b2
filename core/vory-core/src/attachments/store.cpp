#include "attachments/store.h"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "ask/upload.h"
#include "meetings/notes.h"
#include "text/text.h"
#include "vory/base/error.h"

namespace vory::core {

namespace {

struct MimeRow {
  std::string_view ext;
  std::string_view mime;
};

constexpr MimeRow kMimeByExtension[] = {
    {"md", "text/plain"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"pdf", "application/pdf"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"rtf", "application/rtf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
};

void delete_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::string hex_no_leading_zeros(unsigned __int128 v) {
  if (v == 0) return "0";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), kHex[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  }
  return out;
}

// SipHash-2-4 of the 16 bytes under the two keys, through OpenSSL's MAC.
std::uint64_t siphash(const std::array<std::uint64_t, 2>& keys, const unsigned char (&data)[16]) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) throw Error("SipHash is not available");
  unsigned char key[16];
  std::memcpy(key, keys.data(), sizeof key);
  std::size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) throw Error("SipHash: out of memory");
  unsigned char out[8] = {};
  std::size_t len = 0;
  const bool ok = EVP_MAC_init(ctx, key, sizeof key, params) == 1 && EVP_MAC_update(ctx, data, sizeof data) == 1 &&
                  EVP_MAC_final(ctx, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok || len != 8) throw Error("SipHash failed");
  std::uint64_t v = 0;
  std::memcpy(&v, out, sizeof v);
  return v;
}

}  // namespace

Attachment Attachment::refused(std::string name, std::string error) {
  Attachment a;
  a.name = std::move(name);
  a.error = std::move(error);
  return a;
}

nlohmann::ordered_json attachment_json(const Attachment& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["mime"] = a.mime;
  out["size"] = a.size;
  out["preview"] = a.preview;
  if (a.error) out["error"] = *a.error;
  return out;
}

void AttachmentStore::insert(const std::string& id, StoredAttachment entry) {
  MutexLock lock(mutex_);
  entries_.insert_or_assign(id, std::move(entry));
}

std::optional<AttachmentRef> AttachmentStore::lookup(const std::string& id) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return AttachmentRef{it->second.path, it->second.name, it->second.mime, it->second.file_id};
}

bool AttachmentStore::contains(const std::string& id) const {
  MutexLock lock(mutex_);
  return entries_.contains(id);
}

void AttachmentStore::set_file_id(const std::string& id, std::string file_id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.file_id = std::move(file_id);
}

std::optional<StoredAttachment> AttachmentStore::remove(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  StoredAttachment out = std::move(it->second);
  entries_.erase(it);
  return out;
}

void AttachmentStore::forget(const std::vector<std::string>& ids) {
  std::vector<std::filesystem::path> doomed;
  {
    MutexLock lock(mutex_);
    for (const std::string& id : ids) {
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      if (it->second.owned) doomed.push_back(it->second.path);
      entries_.erase(it);
    }
  }
  for (const auto& p : doomed) delete_quietly(p);
}

void AttachmentStore::purge_expired() {
  std::vector<std::filesystem::path> doomed;
  {
    const MonoTime now = clock_.mono_now();
    MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto age = now > it->second.added ? now - it->second.added : Duration::zero();
      if (age > kAttachmentLifetime) {
        if (it->second.owned) doomed.push_back(it->second.path);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : doomed) delete_quietly(p);
}

void AttachmentStore::sweep_folder(const std::filesystem::path& folder) {
  std::unordered_set<std::string> referenced;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, entry] : entries_) referenced.insert(entry.path.lexically_normal().string());
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path path = it->path();
    if (referenced.contains(path.lexically_normal().string())) continue;
    std::error_code time_ec;
    const auto written = std::filesystem::last_write_time(path, time_ec);
    if (time_ec) continue;
    if (written > now || now - written >= kAttachmentSweepGrace) {
      std::error_code rm;
      std::filesystem::remove_all(path, rm);
    }
  }
}

std::string new_attachment_id() {
  thread_local std::array<std::uint64_t, 2> keys = [] {
    std::array<std::uint64_t, 2> k{};
    auto* p = reinterpret_cast<unsigned char*>(k.data());
    std::size_t got = 0;
    while (got < sizeof k) {
      const ssize_t n = getrandom(p + got, sizeof k - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error("the system's random source failed");
      }
      got += static_cast<std::size_t>(n);
    }
    return k;
  }();
  keys[0] += 1;  // two ids of the same nanosecond still differ
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  unsigned char bytes[16];
  std::memcpy(bytes, &t, sizeof bytes);
  return "att-" + hex_no_leading_zeros(t) + hex_no_leading_zeros(siphash(keys, bytes));
}

std::optional<std::string> mime_for_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const MimeRow& row : kMimeByExtension) {
    if (row.ext == ext) return std::string(row.mime);
  }
  return std::nullopt;
}

std::string choose_mime(std::string_view name, std::optional<std::string_view> sent) {
  if (sent) {
    const std::string t = ascii_lower(trim_unicode(*sent));
    if (t.find('/') != std::string::npos && t != "application/octet-stream") return t;
  }
  return mime_for_name(name).value_or("application/octet-stream");
}

std::string display_name(std::string_view name, std::string_view mime) {
  if (auto cleaned = ask_clean_file_name(name)) return *cleaned;
  std::string_view ext = "bin";
  if (mime == "application/pdf") ext = "pdf";
  if (mime == "image/jpeg") ext = "jpg";
  if (mime == "image/webp") ext = "webp";
  if (mime == "image/png") ext = "png";
  if (mime == "image/gif") ext = "gif";
  return "Pasted file." + std::string(ext);
}

std::string image_preview(const std::filesystem::path& path, std::string_view mime, std::uint64_t size) {
  if (mime.size() < 6 || !mime.starts_with("image/") || size > kAttachmentPreviewMaxBytes) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "";
  return notes_image_data_url(mime, bytes);
}

}  // namespace vory::core
