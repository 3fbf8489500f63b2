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

bool ogg_end_at_last_page(std::vector<uint8_t>& bytes) {
  const OggSummary summary = ogg_summarise(bytes);
  if (summary.complete) return true;
  size_t pos = 0;
  size_t keep_at = 0, keep_end = 0;  // the last page worth keeping
  bool found = false;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  uint8_t* data = bytes.data();
  while (pos + kHeaderFixed <= bytes.size()) {
    if (!starts_with(bytes, pos, "OggS") || data[pos + 4] != 0) break;
    const size_t segments = data[pos + 26];
    if (pos + kHeaderFixed + segments > bytes.size()) break;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += data[pos + kHeaderFixed + i];
    const size_t end = pos + kHeaderFixed + segments + body;
    if (end > bytes.size()) break;
    const uint32_t page_serial = static_cast<uint32_t>(data[pos + 14] | (data[pos + 15] << 8) | (data[pos + 16] << 16) |
                                                       (uint32_t{data[pos + 17]} << 24));
    const uint32_t page_sequence = static_cast<uint32_t>(data[pos + 18] | (data[pos + 19] << 8) |
                                                         (data[pos + 20] << 16) | (uint32_t{data[pos + 21]} << 24));
    if (pos == 0) {
      if (body < 19 || !starts_with(bytes, pos + kHeaderFixed + segments, "OpusHead")) return false;
      serial = page_serial;
    }
    if (page_serial != serial || page_sequence != sequence) break;
    const uint32_t stored_crc = static_cast<uint32_t>(data[pos + 22] | (data[pos + 23] << 8) | (data[pos + 24] << 16) |
                                                      (uint32_t{data[pos + 25]} << 24));
    std::array<uint8_t, 4> crc_field{};
    std::memcpy(crc_field.data(), data + pos + 22, 4);
    std::memset(data + pos + 22, 0, 4);
    const uint32_t crc = ogg_crc32(std::span<const uint8_t>(data + pos, end - pos));
    std::memcpy(data + pos + 22, crc_field.data(), 4);
    if (crc != stored_crc) break;
    const uint8_t flags = data[pos + 5];
    const uint64_t granule = le64(data + pos + 6);
    const bool packet_runs_on = segments > 0 && data[pos + kHeaderFixed + segments - 1] == 255;
    // Pages 0 and 1 are the headers; an audio page counts once a packet ends on it and none goes on.
    if (sequence >= 2 && granule != ~uint64_t{0} && !packet_runs_on) {
      keep_at = pos;
      keep_end = end;
      found = true;
    }
    ++sequence;
    pos = end;
    if ((flags & kFlagEnd) != 0) break;  // nothing after the end of the stream belongs to it
  }
  if (!found) return false;
  bytes.resize(keep_end);
  data = bytes.data();
  data[keep_at + 5] |= kFlagEnd;
  put_le32(data + keep_at + 22, 0);
  put_le32(data + keep_at + 22, ogg_crc32(std::span<const uint8_t>(data + keep_at, keep_end - keep_at)));
  return true;
}

}  // namespace vory::core
