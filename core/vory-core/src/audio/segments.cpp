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

SegmentFileError os_error(const char* what, const std::filesystem::path& path, int err) {
  return SegmentFileError(os_text(what, path, err), err);
}

class OsOutput final : public SegmentFiles::Output {
 public:
  OsOutput(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~OsOutput() override { close(); }

  void write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw os_error("write", path_, errno);
      }
      if (n == 0) throw os_error("write", path_, EIO);
      bytes = bytes.subspan(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
  }
  void sync() override {
    if (::fsync(fd_) != 0) throw os_error("fsync", path_, errno);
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
    if (fd < 0) throw os_error("create", file, errno);
    return std::make_unique<OsOutput>(fd, file);
  }
  void sync_folder(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error("open folder", folder, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw os_error("fsync folder", folder, err);
  }
  std::vector<uint8_t> read_all(const std::filesystem::path& file) override {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error("open", file, errno);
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
        throw os_error("read", file, err);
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

// Opens segment `writer.idx` and builds its two header pages; they reach the file with the first flush.
// A file that cannot be created leaves the writer without an open segment.
void open_segment(SegmentWriter& w, uint64_t start_sample) {
  w.idx = w.next_idx++;
  const std::filesystem::path path = w.folder / segment_file_name(w.idx);
  auto out = std::make_unique<BufferedOutput>(w.files->create(path));
  w.serial = w.idx ^ kSerialBase;
  BufferedOutput* sink = out.get();
  auto pages =
      std::make_unique<OggPacketWriter>(w.serial, [sink](std::span<const uint8_t> page) { sink->write(page); });
  pages->write_packet(segments_opus_head(w.pre_skip), 0, PacketEnd::end_of_page);
  pages->write_packet(segments_opus_tags(), 0, PacketEnd::end_of_page);
  w.open = OpenSegment{path, std::move(out), std::move(pages)};
  w.samples = 0;
  w.packets = 0;
  w.start_sample = start_sample;
}

// The open segment has its last page: it waits with the others until its file has taken everything.
void close_open_segment(SegmentWriter& w) {
  w.open->pages->discard();
  w.closing.push_back(ClosingSegment{std::move(*w.open), w.idx, w.start_sample, w.packets, false});
  w.open.reset();
}

// Writes out one closing segment, syncs it and reads it back. Every step can be tried again after a
// failure: a flush rewrites the held bytes in place, and the read-back needs no open file.
SegmentInfo finalize_closing(SegmentWriter& w, ClosingSegment& seg) {
  if (!seg.closed) {
    seg.file.out->sync_and_close();
    seg.closed = true;
  }
  // The directory entry of a new file is only durable once the folder itself is synced.
  w.files->sync_folder(w.folder);
  const std::vector<uint8_t> bytes = w.files->read_all(seg.file.path);

  SegmentInfo info;
  info.idx = seg.idx;
  info.path = seg.file.path;
  info.sha256 = sha256_hex(bytes);
  info.bytes = bytes.size();
  info.start_ms = static_cast<int64_t>(seg.start_sample * 1000 / kSegmentSampleRate) + w.offset_ms;
  info.duration_ms = seg.packets * kFrameSamples * 1000 / kSegmentSampleRate;
  return info;
}

void note_write_failure(SegmentWriter& w, uint64_t at, const std::exception& e) {
  const auto* file_error = dynamic_cast<const SegmentFileError*>(&e);
  w.write_error = e.what();
  w.write_errno = file_error ? file_error->code() : 0;
  w.write_retry_at = at + kCreateRetrySamples;
}

// Hands the files everything that is held: the closing segments in order, then the open one. Stops at
// the first refusal, which is kept in `write_error` with the time of the next try.
void drain_held(SegmentWriter& w, uint64_t at, std::vector<SegmentInfo>& done) {
  try {
    while (!w.closing.empty()) {
      done.push_back(finalize_closing(w, w.closing.front()));
      w.closing.pop_front();
    }
    if (w.open) w.open->out->flush();
  } catch (const std::exception& e) {
    note_write_failure(w, at, e);
    return;
  }
  w.write_error.reset();
  w.write_errno = 0;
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
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void BufferedOutput::flush() {
  if (buffer_.empty()) return;
  file_->write_at(offset_, buffer_);
  offset_ += buffer_.size();
  buffer_.clear();
}

void BufferedOutput::sync_and_close() {
  flush();
  file_->sync();
  file_->close();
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

std::vector<SegmentInfo> segments_write_frame(SegmentWriter& w, uint64_t start_sample, std::span<const float> mic,
                                              std::span<const float> system) {
  if (mic.size() != kFrameSamples || system.size() != kFrameSamples) {
    throw vory::Error(fmt::format("segment frame needs {} samples per channel, got {} and {}", kFrameSamples,
                                  mic.size(), system.size()));
  }
  std::vector<SegmentInfo> done;
  if (w.write_error && start_sample >= w.write_retry_at) drain_held(w, start_sample, done);
  if (segments_held_bytes(w) >= kMaxHeldBytes) {
    ++w.dropped_frames;
    return done;
  }
  if (!w.open) {
    if (w.create_retry_at && start_sample < *w.create_retry_at) return done;  // reported already
    try {
      open_segment(w, start_sample);
    } catch (const std::exception& e) {
      w.create_retry_at = start_sample + kCreateRetrySamples;
      note_write_failure(w, start_sample, e);
      return done;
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
  const uint32_t pages_before = w.open->pages->next_sequence();
  w.open->pages->write_packet(std::span<const uint8_t>(w.packet.data(), static_cast<size_t>(n)), granule, end);
  const bool page_done = w.open->pages->next_sequence() != pages_before;
  if (w.packets >= kPacketsPerSegment) close_open_segment(w);
  // Every finished page goes to the file at once (about one a second), so a crash loses at most the page
  // being built. While the files refuse writes, the retry above keeps its own pace.
  if (page_done && !w.write_error) drain_held(w, start_sample, done);
  return done;
}

std::vector<SegmentInfo> segments_finish(SegmentWriter& w) {
  std::vector<SegmentInfo> done;
  if (w.open) {
    std::fill(w.interleave.begin(), w.interleave.end(), 0.0f);
    const opus_int32 n =
        opus_encode_float(w.encoder, w.interleave.data(), static_cast<int>(w.interleave.size() / w.channels),
                          w.packet.data(), static_cast<opus_int32>(w.packet.size()));
    if (n < 0) throw vory::Error(opus_text("opus_encode_float", n));
    w.samples += kFrameSamples;
    w.open->pages->write_packet(std::span<const uint8_t>(w.packet.data(), static_cast<size_t>(n)),
                                w.samples + w.pre_skip, PacketEnd::end_of_stream);
    close_open_segment(w);
  }
  // The stop is the last chance for what is held: a failure that passes at once gets a second try.
  for (int attempt = 0; attempt < 2 && (attempt == 0 || w.write_error); ++attempt)
    drain_held(w, w.write_retry_at, done);
  return done;
}

void segments_close_file(SegmentWriter& w) noexcept {
  for (ClosingSegment& seg : w.closing) seg.file.out->abandon();
  w.closing.clear();
  if (!w.open) return;
  w.open->pages->discard();
  w.open->out->abandon();
  w.open.reset();
}

size_t segments_held_bytes(const SegmentWriter& w) {
  size_t held = w.open ? w.open->out->held() : 0;
  for (const ClosingSegment& seg : w.closing) held += seg.file.out->held();
  return held;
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
