#pragma once
// Ogg page assembly for one logical stream at a time. The page boundaries are the writer's to choose (a
// page closes exactly where a packet is marked to end it, or when its lacing table is full), which is why
// this is written here instead of leaning on libogg's own flushing heuristics.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vory::core {

// The Ogg CRC-32: polynomial 0x04C11DB7, initial value 0, no reflection, no final xor.
uint32_t ogg_crc32(std::span<const uint8_t> bytes);

enum class PacketEnd : uint8_t {
  none,           // an ordinary packet; the page stays open
  end_of_page,    // the page is written as soon as this packet is complete
  end_of_stream,  // as end_of_page, and that page carries the end-of-stream flag
};

// Builds the pages of one stream and hands each finished page (header and body) to `emit`.
// Buffers are kept from page to page, so steady use allocates nothing once they have grown.
class OggPacketWriter {
 public:
  // Writes one finished page; a failure is thrown, after which the page state is undefined and the stream
  // must be abandoned.
  using EmitPage = std::function<void(std::span<const uint8_t> page)>;

  OggPacketWriter(uint32_t serial, EmitPage emit);

  // Adds one packet with the granule position of its last sample; writes every page it completes.
  void write_packet(std::span<const uint8_t> packet, uint64_t granule, PacketEnd end);

  // Forgets the page being assembled without writing it.
  void discard();

  uint32_t serial() const { return serial_; }
  uint32_t next_sequence() const { return sequence_; }

 private:
  void flush_page(bool end_of_stream);

  static constexpr size_t kMaxLacing = 255;
  static constexpr uint64_t kNoGranule = ~uint64_t{0};

  uint32_t serial_;
  EmitPage emit_;
  uint32_t sequence_ = 0;
  bool first_page_ = true;
  bool continued_ = false;  // the page being built starts with the rest of a packet
  uint64_t granule_ = kNoGranule;
  std::array<uint8_t, kMaxLacing> lacing_{};
  size_t lacing_count_ = 0;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> page_;
};

// What a walk over the pages of a whole Ogg Opus file tells: the pre-skip from its OpusHead, the granule
// of its last page and whether that page ends the stream. A file that is not Ogg Opus, or whose last page
// is cut short, is not complete.
struct OggSummary {
  bool complete = false;
  uint16_t pre_skip = 0;
  uint64_t last_granule = 0;
};
OggSummary ogg_summarise(std::span<const uint8_t> bytes);

// Mends an Ogg Opus file that was cut off while it was written (a crash): keeps it up to its last whole
// audio page (CRC right, in sequence, a packet ending on it and none running past it), drops the rest and
// marks that page as the end of the stream with its CRC made again. A file that already ends properly is
// left as it is. False when not even one whole audio page is there: such a file holds no audio.
bool ogg_end_at_last_page(std::vector<uint8_t>& bytes);

}  // namespace vory::core
