#include "audio/ogg_pages.h"

#include <cstring>
#include <string_view>

namespace vory::core {
namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    table[i] = r;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

void put_le32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
bool starts_with(std::span<const uint8_t> bytes, size_t at, std::string_view text) {
  return at + text.size() <= bytes.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

constexpr uint8_t kFlagContinued = 0x01;
constexpr uint8_t kFlagBeginning = 0x02;
constexpr uint8_t kFlagEnd = 0x04;
constexpr size_t kHeaderFixed = 27;

}  // namespace

uint32_t ogg_crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  for (uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

OggPacketWriter::OggPacketWriter(uint32_t serial, EmitPage emit) : serial_(serial), emit_(std::move(emit)) {}

void OggPacketWriter::discard() {
  lacing_count_ = 0;
  body_.clear();
  granule_ = kNoGranule;
}

void OggPacketWriter::write_packet(std::span<const uint8_t> packet, uint64_t granule, PacketEnd end) {
  size_t offset = 0;
  // A packet of 255*k bytes ends with a 0 lacing value, so there is always one value below 255.
  for (;;) {
    const size_t left = packet.size() - offset;
    const size_t chunk = left < kMaxLacing ? left : kMaxLacing;
    lacing_[lacing_count_++] = static_cast<uint8_t>(chunk);
    body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                 packet.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    offset += chunk;
    const bool packet_done = chunk < kMaxLacing;
    if (packet_done) granule_ = granule;
    if (lacing_count_ == kMaxLacing) {
      // A full table that also completes a packet marked to end its page is that packet's page.
      const bool ends_here = packet_done && end != PacketEnd::none;
      flush_page(ends_here && end == PacketEnd::end_of_stream);
      continued_ = !packet_done;
      if (packet_done) return;
      continue;
    }
    if (packet_done) break;
  }
  if (end != PacketEnd::none) {
    flush_page(end == PacketEnd::end_of_stream);
    continued_ = false;
  }
}

void OggPacketWriter::flush_page(bool end_of_stream) {
  uint8_t flags = 0;
  if (continued_) flags |= kFlagContinued;
  if (first_page_) flags |= kFlagBeginning;
  if (end_of_stream) flags |= kFlagEnd;

  page_.resize(kHeaderFixed + lacing_count_ + body_.size());
  uint8_t* p = page_.data();
  std::memcpy(p, "OggS", 4);
  p[4] = 0;  // stream structure version
  p[5] = flags;
  put_le64(p + 6, granule_);
  put_le32(p + 14, serial_);
  put_le32(p + 18, sequence_);
  put_le32(p + 22, 0);  // CRC, filled in below over the page with this field zero
  p[26] = static_cast<uint8_t>(lacing_count_);
  std::memcpy(p + kHeaderFixed, lacing_.data(), lacing_count_);
  if (!body_.empty()) std::memcpy(p + kHeaderFixed + lacing_count_, body_.data(), body_.size());
  put_le32(p + 22, ogg_crc32(page_));

  first_page_ = false;
  ++sequence_;
  lacing_count_ = 0;
  body_.clear();
  granule_ = kNoGranule;
  emit_(page_);
}

OggSummary ogg_summarise(std::span<const uint8_t> bytes) {
  OggSummary out;
  size_t pos = 0;
  bool first = true;
  const uint8_t* data = bytes.data();
  while (pos + kHeaderFixed <= bytes.size()) {
    if (!starts_with(bytes, pos, "OggS")) return OggSummary{};
    const uint8_t flags = data[pos + 5];
    const uint64_t granule = le64(data + pos + 6);
    const size_t segments = data[pos + 26];
    if (pos + kHeaderFixed + segments > bytes.size()) return OggSummary{};
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += data[pos + kHeaderFixed + i];
    const size_t body_at = pos + kHeaderFixed + segments;
    if (body_at + body > bytes.size()) return OggSummary{};
    if (first) {
      if (body < 19 || !starts_with(bytes, body_at, "OpusHead")) return OggSummary{};
      out.pre_skip = static_cast<uint16_t>(data[body_at + 10] | (data[body_at + 11] << 8));
      first = false;
    }
    out.last_granule = granule;
    out.complete = (flags & kFlagEnd) != 0;
    pos = body_at + body;
  }
  if (pos != bytes.size()) out.complete = false;
  return out;
}

}  // namespace vory::core
