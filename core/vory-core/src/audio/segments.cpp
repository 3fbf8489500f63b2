#include "audio/segments.h"

#include <fcntl.h>
#include <opus.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vory/base/error.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

constexpr std::string_view kTarget = "vory_core::segments";

std::string os_text(const char* what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// libopus' codes run from 0 down to -7; anything below is shown as its generic unknown error.
std::string opus_text(const char* call, int code) {
  if (code < OPUS_ALLOC_FAIL) code = -8;
  return fmt::format("{}: {}", call, opus_strerror(code));
}

class OsOutput final : public SegmentFiles::Output {
 public:
  OsOutput(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~OsOutput() override { close(); }

  void write(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw vory::Error(os_text("write", path_, errno));
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
  }
  void sync() override {
    if (::fsync(fd_) != 0) throw vory::Error(os_text("fsync", path_, errno));
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class OsFiles final : public SegmentFiles {
 public:
  void create_folder(const std::filesystem::path& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw vory::Error(fmt::format("create folder {}: {}", folder.string(), ec.message()));
  }
  std::unique_ptr<Output> create(const std::filesystem::path& file) override {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw vory::Error(os_text("create", file, errno));
    return std::make_unique<OsOutput>(fd, file);
  }
  void sync_folder(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw vory::Error(os_text("open folder", folder, errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw vory::Error(os_text("fsync folder", folder, err));
  }
  std::vector<uint8_t> read_all(const std::filesystem::path& file) override {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw vory::Error(os_text("open", file, errno));
    std::vector<uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        throw vory::Error(os_text("read", file, err));
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
  }
};

void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Opens segment `writer.idx` and writes its two header pages. On failure the file stays on disk and
// the writer has no open segment.
void open_segment(SegmentWriter& w, uint64_t start_sample) {
  w.idx = w.next_idx++;
  const std::filesystem::path path = w.folder / segment_file_name(w.idx);
  auto out = std::make_unique<BufferedOutput>(w.files->create(path));
  w.serial = w.idx ^ kSerialBase;
  BufferedOutput* sink = out.get();
  auto pages =
      std::make_unique<OggPacketWriter>(w.serial, [sink](std::span<const uint8_t> page) { sink->write(page); });
  try {
    pages->write_packet(segments_opus_head(w.pre_skip), 0, PacketEnd::end_of_page);
    pages->write_packet(segments_opus_tags(), 0, PacketEnd::end_of_page);
  } catch (...) {
    out->abandon();
    throw;
  }
  w.open = OpenSegment{path, std::move(out), std::move(pages)};
  w.samples = 0;
  w.packets = 0;
  w.start_sample = start_sample;
}

SegmentInfo segments_finalize_file(SegmentWriter& w) {
  OpenSegment seg = std::move(*w.open);
  w.open.reset();
  seg.pages->discard();
  seg.out->flush();
  std::unique_ptr<SegmentFiles::Output> file = seg.out->into_inner();
  file->sync();
  file->close();
  // The directory entry of a new file is only durable once the folder itself is synced.
  w.files->sync_folder(w.folder);
  const std::vector<uint8_t> bytes = w.files->read_all(seg.path);

  SegmentInfo info;
  info.idx = w.idx;
  info.path = seg.path;
  info.sha256 = sha256_hex(bytes);
  info.bytes = bytes.size();
  info.start_ms = static_cast<int64_t>(w.start_sample * 1000 / kSegmentSampleRate) + w.offset_ms;
  info.duration_ms = w.packets * kFrameSamples * 1000 / kSegmentSampleRate;
  return info;
}

// Hands one encoded packet to the page writer. A page that cannot be written closes the segment: the
// file may now end in a torn page, so it must never become a segment row.
void write_audio_packet(SegmentWriter& w, std::span<const uint8_t> packet, uint64_t granule, PacketEnd end) {
  try {
    w.open->pages->write_packet(packet, granule, end);
  } catch (...) {
    segments_close_file(w);
    throw;
  }
}

}  // namespace

SegmentFiles& segment_files_os() {
  static OsFiles files;
  return files;
}

BufferedOutput::BufferedOutput(std::unique_ptr<SegmentFiles::Output> file) : file_(std::move(file)) {
  buffer_.reserve(kFileBufferBytes);
}

void BufferedOutput::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kFileBufferBytes) flush();
  if (bytes.size() >= kFileBufferBytes) {
    file_->write(bytes);
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void BufferedOutput::flush() {
  if (buffer_.empty()) return;
  file_->write(buffer_);
  buffer_.clear();
}

std::unique_ptr<SegmentFiles::Output> BufferedOutput::into_inner() {
  try {
    flush();
  } catch (const std::exception& e) {
    throw vory::Error(fmt::format("flush: {}", e.what()));
  }
  return std::move(file_);
}

void BufferedOutput::abandon() noexcept {
  if (!file_) return;
  try {
    flush();
  } catch (...) {
    // The file is being given up; what did not reach it is lost either way.
    log::warn_caught(kTarget, "flushing a segment file that is given up");
  }
  buffer_.clear();
  file_->close();
  file_.reset();
}

SegmentWriter::~SegmentWriter() {
  segments_close_file(*this);
  if (encoder) opus_encoder_destroy(encoder);
}

std::unique_ptr<SegmentWriter> segments_open_encoder(const std::filesystem::path& folder, uint32_t first_index,
                                                     SegmentFiles& files) {
  files.create_folder(folder);
  int err = OPUS_OK;
  OpusEncoder* enc =
      opus_encoder_create(static_cast<opus_int32>(kSegmentSampleRate), kSegmentChannels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || enc == nullptr) {
    if (enc) opus_encoder_destroy(enc);
    throw vory::Error(opus_text("opus_encoder_create", err));
  }
  auto w = std::make_unique<SegmentWriter>();
  w->encoder = enc;
  const int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(kSegmentBitrate));
  if (rc != OPUS_OK) throw vory::Error(opus_text("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", rc));
  opus_int32 lookahead = 0;
  if (opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK) {
    w->pre_skip = lookahead < 0 ? 0 : static_cast<uint16_t>(lookahead);
  } else {
    w->pre_skip = kFallbackPreSkip;
  }
  w->folder = folder;
  w->interleave.assign(kFrameSamples * kSegmentChannels, 0.0f);
  w->packet.assign(kMaxPacketBytes, 0);
  w->channels = kSegmentChannels;
  w->offset_ms = 0;
  w->next_idx = first_index;
  w->files = &files;
  return w;
}

std::optional<SegmentInfo> segments_write_frame(SegmentWriter& w, uint64_t start_sample, std::span<const float> mic,
                                                std::span<const float> system) {
  if (mic.size() != kFrameSamples || system.size() != kFrameSamples) {
    throw vory::Error(fmt::format("segment frame needs {} samples per channel, got {} and {}", kFrameSamples,
                                  mic.size(), system.size()));
  }
  if (!w.open) {
    if (w.create_retry_at && start_sample < *w.create_retry_at) return std::nullopt;  // reported already
    try {
      open_segment(w, start_sample);
    } catch (...) {
      w.create_retry_at = start_sample + kCreateRetrySamples;
      throw;
    }
    w.create_retry_at.reset();
  }

  float* inter = w.interleave.data();
  for (size_t i = 0; i < kFrameSamples; ++i) {
    inter[2 * i] = mic[i];
    inter[2 * i + 1] = system[i];
  }
  const opus_int32 n = opus_encode_float(w.encoder, inter, static_cast<int>(w.interleave.size() / w.channels),
                                         w.packet.data(), static_cast<opus_int32>(w.packet.size()));
  if (n < 0) throw vory::Error(opus_text("opus_encode_float", n));

  w.packets += 1;
  w.samples += kFrameSamples;
  const uint64_t granule = w.samples + w.pre_skip;
  PacketEnd end = PacketEnd::none;
  if (w.packets >= kPacketsPerSegment) {
    end = PacketEnd::end_of_stream;
  } else if (w.packets % kPacketsPerPage == 0) {
    end = PacketEnd::end_of_page;
  }
  write_audio_packet(w, std::span<const uint8_t>(w.packet.data(), static_cast<size_t>(n)), granule, end);
  if (w.packets >= kPacketsPerSegment) return segments_finalize_file(w);
  return std::nullopt;
}

std::optional<SegmentInfo> segments_finish(SegmentWriter& w) {
  if (!w.open) return std::nullopt;
  std::fill(w.interleave.begin(), w.interleave.end(), 0.0f);
  const opus_int32 n =
      opus_encode_float(w.encoder, w.interleave.data(), static_cast<int>(w.interleave.size() / w.channels),
                        w.packet.data(), static_cast<opus_int32>(w.packet.size()));
  if (n < 0) throw vory::Error(opus_text("opus_encode_float", n));
  w.samples += kFrameSamples;
  write_audio_packet(w, std::span<const uint8_t>(w.packet.data(), static_cast<size_t>(n)), w.samples + w.pre_skip,
                     PacketEnd::end_of_stream);
  return segments_finalize_file(w);
}

void segments_close_file(SegmentWriter& w) noexcept {
  if (!w.open) return;
  w.open->pages->discard();
  w.open->out->abandon();
  w.open.reset();
}

std::string hex_encode_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw vory::Error("sha256: OpenSSL digest failed");
  }
  return hex_encode_lower(std::span<const uint8_t>(digest, len));
}

std::string segment_file_name(uint32_t idx) { return fmt::format("seg-{:05}.opus", idx); }

std::vector<uint8_t> segments_opus_head(uint16_t pre_skip) {
  std::vector<uint8_t> p;
  p.reserve(19);
  put_text(p, "OpusHead");
  p.push_back(1);                 // version
  p.push_back(kSegmentChannels);  // channel count
  put_le16(p, pre_skip);
  put_le32(p, kSegmentSampleRate);  // input sample rate
  put_le16(p, 0);                   // output gain
  p.push_back(0);                   // channel mapping family: mono or stereo, no table
  return p;
}

std::vector<uint8_t> segments_opus_tags() {
  static constexpr std::string_view kVendor = "vory-core";
  static constexpr std::string_view kChannels = "VORY_CHANNELS=L:mic,R:system";
  std::vector<uint8_t> p;
  p.reserve(8 + 4 + kVendor.size() + 4 + 4 + kChannels.size());
  put_text(p, "OpusTags");
  put_le32(p, static_cast<uint32_t>(kVendor.size()));
  put_text(p, kVendor);
  put_le32(p, 1);
  put_le32(p, static_cast<uint32_t>(kChannels.size()));
  put_text(p, kChannels);
  return p;
}

}  // namespace vory::core
