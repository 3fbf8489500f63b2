#include "audio/ogg_pages.h"

#include <gtest/gtest.h>

#include "ogg_reader.h"

namespace vory::core {
namespace {

using test::read_ogg;

struct Packet {
  size_t bytes;
  PacketEnd end;
};

std::vector<uint8_t> write_stream(const std::vector<Packet>& packets, std::vector<std::vector<uint8_t>>& sent) {
  std::vector<uint8_t> file;
  OggPacketWriter w(0x564F0007,
                    [&](std::span<const uint8_t> page) { file.insert(file.end(), page.begin(), page.end()); });
  uint64_t granule = 0;
  uint8_t fill = 1;
  for (const Packet& p : packets) {
    std::vector<uint8_t> data(p.bytes);
    for (auto& b : data) b = fill++;
    granule += 960;
    w.write_packet(data, granule, p.end);
    sent.push_back(std::move(data));
  }
  return file;
}

TEST(OggPages, CrcMatchesTheOggPolynomial) {
  // The capture pattern alone, checked against a value computed with the polynomial by hand elsewhere.
  const uint8_t oggs[] = {'O', 'g', 'g', 'S'};
  EXPECT_EQ(ogg_crc32(oggs), 0x5FB0A94Fu);
  EXPECT_EQ(ogg_crc32({}), 0u);
}

TEST(OggPages, PacketsSurviveARoundTripThroughLibogg) {
  using E = PacketEnd;
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    size_t pages;
    std::vector<uint8_t> flags;  // per page
  };
  std::vector<Packet> full_table;  // 255 one-byte packets: the table fills with the end-of-stream packet
  for (int i = 0; i < 254; ++i) full_table.push_back({1, E::none});
  full_table.push_back({1, E::end_of_stream});
  std::vector<Packet> overflow;  // 254 ordinary packets and one of 600 bytes: it continues on page two
  for (int i = 0; i < 254; ++i) overflow.push_back({1, E::none});
  overflow.push_back({600, E::end_of_stream});

  const Case cases[] = {
      {"zero_byte_packet", {{0, E::end_of_stream}}, 1, {0x06}},
      {"exact_255_multiple", {{255, E::end_of_page}, {510, E::end_of_stream}}, 2, {0x02, 0x04}},
      {"ordinary_then_end", {{100, E::none}, {200, E::none}, {50, E::end_of_stream}}, 1, {0x06}},
      {"huge_packet_spans_pages", {{255 * 300, E::end_of_stream}}, 2, {0x02, 0x05}},
      {"table_full_on_end_packet", full_table, 1, {0x06}},
      {"continued_on_next_page", overflow, 2, {0x02, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> sent;
    const auto file = read_ogg(write_stream(c.packets, sent));
    EXPECT_TRUE(file.crc_ok);
    EXPECT_TRUE(file.ended);
    ASSERT_EQ(file.pages.size(), c.pages);
    for (size_t i = 0; i < c.pages; ++i) {
      EXPECT_EQ(file.pages[i].flags, c.flags[i]) << "page " << i;
      EXPECT_EQ(file.pages[i].sequence, i);
      EXPECT_EQ(file.pages[i].serial, 0x564F0007u);
    }
    EXPECT_EQ(file.packets, sent);
  }
}

TEST(OggPages, APageWithoutAnEndingPacketHasNoGranule) {
  std::vector<std::vector<uint8_t>> sent;
  const auto file = read_ogg(write_stream({{255 * 600, PacketEnd::end_of_stream}}, sent));
  ASSERT_EQ(file.pages.size(), 3u);
  EXPECT_EQ(file.pages[0].granule, -1);
  EXPECT_EQ(file.pages[1].granule, -1);
  EXPECT_EQ(file.pages[1].flags, 0x01);
  EXPECT_EQ(file.pages[2].granule, 960);
  EXPECT_EQ(file.pages[2].flags, 0x05);
}

}  // namespace
}  // namespace vory::core
