#pragma once
// A second reading of our Ogg files, through libogg, for the tests: pages with their header fields and
// the packets they carry, CRCs checked by libogg.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vory::core::test {

struct Page {
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  int packets_ending = 0;  // packets that end on this page
};

struct OggFile {
  std::vector<Page> pages;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int64_t> packet_granules;  // of each packet, -1 unless it is the last that ends on its page
  bool crc_ok = true;                    // every page passed libogg's checks and no bytes were skipped
  bool ended = false;                    // the last page carries end of stream
};

OggFile read_ogg(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::filesystem::path& path);
std::string sha256_file_hex(const std::filesystem::path& path);

// Decodes an Ogg/Opus stream with libopus into interleaved stereo f32 (pre-skip removed).
std::vector<float> decode_opus(const OggFile& file);

// Output of a shell command, or nullopt when it could not be run or failed.
std::string run(const std::string& command, int* status = nullptr);

}  // namespace vory::core::test
