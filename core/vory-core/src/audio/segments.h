#pragma once
// The segment writer: 20 ms stereo frames in, 60-second Ogg/Opus files out, one per segment, each read
// back and hashed when it closes so the uploader can send exactly what lies on disk.
//
// Thread safety: none. The recording runtime keeps the writer behind its own mutex.

#include <array>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/ogg_pages.h"
#include "vory/base/error.h"

struct OpusEncoder;

namespace vory::core {

inline constexpr uint32_t kSegmentSampleRate = 48000;
inline constexpr uint16_t kSegmentChannels = 2;
inline constexpr size_t kFrameSamples = 960;  // 20 ms per channel at 48 kHz
inline constexpr int32_t kSegmentBitrate = 64000;
// 3,000 frames of 20 ms: a segment holds 60 s of audio.
inline constexpr uint64_t kPacketsPerSegment = 3000;
// About one page per second of audio keeps the per-page overhead small and the write rate low.
inline constexpr uint64_t kPacketsPerPage = 50;
// libopus never writes more than this for one packet at our settings; it is the output buffer's size.
inline constexpr size_t kMaxPacketBytes = 4000;
inline constexpr size_t kFileBufferBytes = 8192;
inline constexpr uint32_t kSerialBase = 0x564F0000;  // "VO" in the top half of every stream serial
// Used as pre-skip when the encoder cannot tell its lookahead (the libopus value for 48 kHz).
inline constexpr uint16_t kFallbackPreSkip = 312;
// After a segment file could not be created or written, the next attempt waits this long (in timeline
// samples), so a full disk costs one try per second instead of one per frame.
inline constexpr uint64_t kCreateRetrySamples = kSegmentSampleRate;
// Audio that could not reach its file yet is held in memory up to this much (about four minutes at the
// bit rate above); beyond it new frames are dropped until the files take writes again.
inline constexpr size_t kMaxHeldBytes = 2u << 20;

struct SegmentInfo {
  uint32_t idx = 0;
  std::filesystem::path path;
  std::string sha256;  // lower-case hex of the file as it lies on disk
  uint64_t bytes = 0;
  int64_t start_ms = 0;
  uint64_t duration_ms = 0;
};

// A failed file operation: the operating system's text, and its error number (0 when there is none).
class SegmentFileError : public vory::Error {
 public:
  SegmentFileError(std::string message, int code) : vory::Error(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The file operations of the writer. Tests replace them to fail at a chosen call; every failure is thrown
// as vory::Error (SegmentFileError from the real file system) with the operating system's text.
class SegmentFiles {
 public:
  class Output {
   public:
    virtual ~Output() = default;
    // All of `bytes` at `offset`, or throws; a failed call may have put a prefix of them in place.
    virtual void write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    virtual void sync() = 0;   // contents forced to disk
    virtual void close() = 0;  // also run by the destructor, errors ignored
  };
  virtual ~SegmentFiles() = default;
  virtual void create_folder(const std::filesystem::path& folder) = 0;
  virtual std::unique_ptr<Output> create(const std::filesystem::path& file) = 0;  // created or truncated
  virtual void sync_folder(const std::filesystem::path& folder) = 0;
  virtual std::vector<uint8_t> read_all(const std::filesystem::path& file) = 0;
};

// The real file system.
SegmentFiles& segment_files_os();

// Holds what is written until it is flushed to the file. A flush that fails keeps every byte it could not
// confirm and the next flush writes them again at the same place, so a full disk loses nothing that is
// still held.
class BufferedOutput {
 public:
  explicit BufferedOutput(std::unique_ptr<SegmentFiles::Output> file);
  void write(std::span<const uint8_t> bytes);  // into the buffer only
  void flush();                                // throws, keeping the bytes, when the file refuses them
  // Flushes, then forces the file's contents to disk and closes it.
  void sync_and_close();
  size_t held() const { return buffer_.size(); }
  // Flushes what the buffer holds, ignoring errors, and closes the file.
  void abandon() noexcept;

 private:
  std::unique_ptr<SegmentFiles::Output> file_;
  uint64_t offset_ = 0;  // bytes the file has confirmed
  std::vector<uint8_t> buffer_;
};

struct OpenSegment {
  std::filesystem::path path;
  std::unique_ptr<BufferedOutput> out;
  std::unique_ptr<OggPacketWriter> pages;
};

// A segment whose every page is built but whose file has not taken them all yet.
struct ClosingSegment {
  OpenSegment file;
  uint32_t idx = 0;
  uint64_t start_sample = 0;
  uint64_t packets = 0;
  bool closed = false;  // synced and closed; only the read-back is left
};

struct SegmentWriter {
  SegmentWriter() = default;
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;
  ~SegmentWriter();  // segments_close_file, then the encoder goes

  std::filesystem::path folder;
  std::vector<float> interleave;  // one interleaved stereo frame, reused
  std::vector<uint8_t> packet;    // the encoder's output, reused
  std::optional<OpenSegment> open;
  uint64_t samples = 0;
  uint64_t packets = 0;
  uint64_t start_sample = 0;
  uint32_t idx = 0;
  uint32_t serial = 0;
  OpusEncoder* encoder = nullptr;
  uint8_t channels = kSegmentChannels;
  int64_t offset_ms = 0;
  uint32_t next_idx = 0;
  uint16_t pre_skip = 0;

  SegmentFiles* files = nullptr;
  // Timeline position before which no new segment file is attempted after a failed creation.
  std::optional<uint64_t> create_retry_at;

  // Complete segments, oldest first, still waiting for their file to take the last of their pages.
  std::deque<ClosingSegment> closing;
  // While the files refuse writes: the failure's text and error number; cleared by the first write
  // that goes through again.
  std::optional<std::string> write_error;
  int write_errno = 0;
  uint64_t write_retry_at = 0;  // timeline position of the next try while failing
  uint64_t dropped_frames = 0;  // frames not kept because the held audio reached its limit
};

// Creates the folder (with its parents) and the encoder; opens no file.
std::unique_ptr<SegmentWriter> segments_open_encoder(const std::filesystem::path& folder, uint32_t first_index,
                                                     SegmentFiles& files = segment_files_os());

// Writes one 20 ms frame (960 samples per channel) and returns the segments whose files this frame
// completed: normally the one it closed, or, once a failing disk takes writes again, those held until now.
// A file that refuses writes does not throw: the audio is held and `write_error` says why.
std::vector<SegmentInfo> segments_write_frame(SegmentWriter& writer, uint64_t start_sample, std::span<const float> mic,
                                              std::span<const float> system);

// Closes the open segment early with one silent end frame and writes out every held segment; what the
// files still refuse is left in the writer with `write_error` set.
std::vector<SegmentInfo> segments_finish(SegmentWriter& writer);

// Closes every segment without a SegmentInfo (no end-of-stream page); such a file gets no row until the
// next start mends it.
void segments_close_file(SegmentWriter& writer) noexcept;

// The audio held in memory that its files have not taken yet, in bytes.
size_t segments_held_bytes(const SegmentWriter& writer);

std::string hex_encode_lower(std::span<const uint8_t> bytes);
// Lower-case hex of the SHA-256 of the bytes; throws vory::Error when OpenSSL fails.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string segment_file_name(uint32_t idx);  // "seg-00007.opus"
std::vector<uint8_t> segments_opus_tags();
std::vector<uint8_t> segments_opus_head(uint16_t pre_skip);

}  // namespace vory::core
