#pragma once
// The segment writer: 20 ms stereo frames in, 60-second Ogg/Opus files out, one per segment, each read
// back and hashed when it closes so the uploader can send exactly what lies on disk.
//
// Thread safety: none. The recording runtime keeps the writer behind its own mutex.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/ogg_pages.h"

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
// After a segment file could not be created, the next attempt waits this long (in timeline samples), so a
// full disk costs one index and one log line per second instead of one per frame.
inline constexpr uint64_t kCreateRetrySamples = kSegmentSampleRate;

struct SegmentInfo {
  uint32_t idx = 0;
  std::filesystem::path path;
  std::string sha256;  // lower-case hex of the file as it lies on disk
  uint64_t bytes = 0;
  int64_t start_ms = 0;
  uint64_t duration_ms = 0;
};

// The file operations of the writer. Tests replace them to fail at a chosen call; every failure is thrown
// as vory::Error with the operating system's text.
class SegmentFiles {
 public:
  class Output {
   public:
    virtual ~Output() = default;
    virtual void write(std::span<const uint8_t> bytes) = 0;  // all of it, or throws
    virtual void sync() = 0;                                 // contents forced to disk
    virtual void close() = 0;                                // also run by the destructor, errors ignored
  };
  virtual ~SegmentFiles() = default;
  virtual void create_folder(const std::filesystem::path& folder) = 0;
  virtual std::unique_ptr<Output> create(const std::filesystem::path& file) = 0;  // created or truncated
  virtual void sync_folder(const std::filesystem::path& folder) = 0;
  virtual std::vector<uint8_t> read_all(const std::filesystem::path& file) = 0;
};

// The real file system.
SegmentFiles& segment_files_os();

// Collects writes into an 8 KiB buffer before they reach the file; larger writes go straight through.
class BufferedOutput {
 public:
  explicit BufferedOutput(std::unique_ptr<SegmentFiles::Output> file);
  void write(std::span<const uint8_t> bytes);
  void flush();
  // Hands the file back after a flush; throws with "flush: " and the error when the flush fails.
  std::unique_ptr<SegmentFiles::Output> into_inner();
  // Flushes what the buffer holds, ignoring errors, and closes the file.
  void abandon() noexcept;

 private:
  std::unique_ptr<SegmentFiles::Output> file_;
  std::vector<uint8_t> buffer_;
};

struct OpenSegment {
  std::filesystem::path path;
  std::unique_ptr<BufferedOutput> out;
  std::unique_ptr<OggPacketWriter> pages;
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
};

// Creates the folder (with its parents) and the encoder; opens no file.
std::unique_ptr<SegmentWriter> segments_open_encoder(const std::filesystem::path& folder, uint32_t first_index,
                                                     SegmentFiles& files = segment_files_os());

// Writes one 20 ms frame (960 samples per channel) and returns the segment this frame completed.
std::optional<SegmentInfo> segments_write_frame(SegmentWriter& writer, uint64_t start_sample,
                                                std::span<const float> mic, std::span<const float> system);

// Closes the open segment early with one silent end frame; nothing when no segment is open.
std::optional<SegmentInfo> segments_finish(SegmentWriter& writer);

// Closes the open segment without a SegmentInfo (no end-of-stream page); such a file is never uploaded.
void segments_close_file(SegmentWriter& writer) noexcept;

std::string hex_encode_lower(std::span<const uint8_t> bytes);
// Lower-case hex of the SHA-256 of the bytes; throws vory::Error when OpenSSL fails.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string segment_file_name(uint32_t idx);  // "seg-00007.opus"
std::vector<uint8_t> segments_opus_tags();
std::vector<uint8_t> segments_opus_head(uint16_t pre_skip);

}  // namespace vory::core
