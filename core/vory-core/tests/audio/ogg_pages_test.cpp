#include "audio/ogg_pages.h"

#include <gtest/gtest.h>

#include "audio/segments.h"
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

TEST(OggPages, SummaryOfAWholeFile) {
  // An OpusHead with a pre-skip of 312, then audio packets up to granule `last`; `end` marks the last.
  auto stream = [](PacketEnd end, uint64_t last) {
    std::vector<uint8_t> file;
    OggPacketWriter w(7, [&](std::span<const uint8_t> page) { file.insert(file.end(), page.begin(), page.end()); });
    w.write_packet(segments_opus_head(312), 0, PacketEnd::end_of_page);
    w.write_packet(std::vector<uint8_t>(40, 1), last / 2, PacketEnd::end_of_page);
    w.write_packet(std::vector<uint8_t>(40, 2), last, end);
    return file;
  };
  const std::vector<uint8_t> whole = stream(PacketEnd::end_of_stream, 48'312);
  std::vector<uint8_t> cut = whole;
  cut.pop_back();
  std::vector<uint8_t> not_opus = whole;
  not_opus[28 + 1] = 'X';  // inside "OpusHead" on the first page (27-byte header, one lacing value)
  std::vector<uint8_t> trailing = whole;
  trailing.push_back(0);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool complete;
    uint16_t pre_skip;
    uint64_t last_granule;
  };
  const Case cases[] = {
      {"whole", whole, true, 312, 48'312},
      {"no_end_of_stream", stream(PacketEnd::end_of_page, 960), false, 312, 960},
      {"last_page_cut", cut, false, 0, 0},
      {"not_opus", not_opus, false, 0, 0},
      {"bytes_after_the_last_page", trailing, false, 312, 48'312},
      {"empty", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OggSummary s = ogg_summarise(c.bytes);
    EXPECT_EQ(s.complete, c.complete);
    EXPECT_EQ(s.pre_skip, c.pre_skip);
    EXPECT_EQ(s.last_granule, c.last_granule);
  }
}

TEST(OggPages, ACutOffFileEndsAtItsLastWholeAudioPage) {
  // Headers, then audio pages of two packets each at granules 1920, 3840, 5760 (+ 312 pre-skip); the
  // last page is left open (no end of stream), as a crash leaves a segment.
  std::vector<size_t> page_ends;
  std::vector<uint8_t> file;
  OggPacketWriter w(9, [&](std::span<const uint8_t> page) {
    file.insert(file.end(), page.begin(), page.end());
    page_ends.push_back(file.size());
  });
  w.write_packet(segments_opus_head(312), 0, PacketEnd::end_of_page);
  w.write_packet(segments_opus_tags(), 0, PacketEnd::end_of_page);
  for (uint64_t p = 1; p <= 6; ++p)
    w.write_packet(std::vector<uint8_t>(120, static_cast<uint8_t>(p)), p * 960 + 312,
                   p % 2 == 0 ? PacketEnd::end_of_page : PacketEnd::none);
  ASSERT_EQ(page_ends.size(), 5u);
  auto corrupt = [](std::vector<uint8_t> b, size_t at) {
    b[at] ^= 0x5A;
    return b;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  auto with = [](std::vector<uint8_t> b, std::vector<uint8_t> more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
  };

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool kept;
    uint64_t granule;  // of the last page kept
    size_t size;
  };
  const Case cases[] = {
      {"all_pages_whole", file, true, 5760 + 312, page_ends[4]},
      {"last_page_cut", cut(file, page_ends[4] - 10), true, 3840 + 312, page_ends[3]},
      {"header_of_a_page_cut", cut(file, page_ends[3] + 12), true, 3840 + 312, page_ends[3]},
      {"crc_wrong_in_the_last_page", corrupt(file, page_ends[4] - 3), true, 3840 + 312, page_ends[3]},
      {"garbage_after_a_whole_page", with(file, {'O', 'g', 'g', 'S', 0, 0, 1}), true, 5760 + 312, page_ends[4]},
      {"headers_only", cut(file, page_ends[1]), false, 0, 0},
      {"empty", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.bytes;
    ASSERT_EQ(ogg_end_at_last_page(b), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(b.size(), c.size);
    const auto f = read_ogg(b);
    EXPECT_TRUE(f.crc_ok);
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(f.pages.back().granule, static_cast<int64_t>(c.granule));
    const OggSummary s = ogg_summarise(b);
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.last_granule, c.granule);
    // Mending again changes nothing.
    std::vector<uint8_t> again = b;
    EXPECT_TRUE(ogg_end_at_last_page(again));
    EXPECT_EQ(again, b);
  }
}

TEST(OggPages, AMendNeverEndsOnAPacketThatRunsOn) {
  std::vector<uint8_t> file;
  std::vector<size_t> page_ends;
  OggPacketWriter w(9, [&](std::span<const uint8_t> page) {
    file.insert(file.end(), page.begin(), page.end());
    page_ends.push_back(file.size());
  });
  w.write_packet(segments_opus_head(312), 0, PacketEnd::end_of_page);
  w.write_packet(segments_opus_tags(), 0, PacketEnd::end_of_page);
  w.write_packet(std::vector<uint8_t>(100, 1), 960 + 312, PacketEnd::end_of_page);
  // 254 small packets and one of 600 bytes: the table fills with 255 values while the big packet still
  // has bytes left, so that page ends on a packet that goes on in the next one.
  for (int i = 0; i < 254; ++i) w.write_packet(std::vector<uint8_t>(3, 2), (2 + i) * 960 + 312, PacketEnd::none);
  w.write_packet(std::vector<uint8_t>(600, 3), 256 * 960 + 312, PacketEnd::none);
  ASSERT_EQ(page_ends.size(), 4u);
  std::vector<uint8_t> b = file;
  ASSERT_TRUE(ogg_end_at_last_page(b));
  EXPECT_EQ(b.size(), page_ends[2]) << "the page whose last packet runs on is not an end";
  EXPECT_EQ(read_ogg(b).pages.back().granule, 960 + 312);
}

}  // namespace
}  // namespace vory::core
