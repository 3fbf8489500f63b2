#include "ogg_reader.h"

#include <ogg/ogg.h>
#include <openssl/evp.h>
#include <opus.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace vory::core::test {

OggFile read_ogg(const std::vector<uint8_t>& bytes) {
  OggFile out;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buf);
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state stream;
  bool stream_init = false;
  ogg_page page;
  for (;;) {
    const int r = ogg_sync_pageout(&sync, &page);
    if (r == 0) break;
    if (r < 0) {
      out.crc_ok = false;  // bytes skipped: a bad capture or CRC
      continue;
    }
    if (!stream_init) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_init = true;
    }
    Page p;
    p.flags = static_cast<uint8_t>(page.header[5]);
    p.granule = ogg_page_granulepos(&page);
    p.serial = static_cast<uint32_t>(ogg_page_serialno(&page));
    p.sequence = static_cast<uint32_t>(ogg_page_pageno(&page));
    p.packets_ending = ogg_page_packets(&page);
    out.ended = ogg_page_eos(&page) != 0;
    out.pages.push_back(p);
    if (ogg_stream_pagein(&stream, &page) != 0) out.crc_ok = false;
    ogg_packet pkt;
    int pr;
    while ((pr = ogg_stream_packetout(&stream, &pkt)) != 0) {
      if (pr < 0) {
        out.crc_ok = false;
        continue;
      }
      out.packets.emplace_back(pkt.packet, pkt.packet + pkt.bytes);
      out.packet_granules.push_back(pkt.granulepos);
    }
  }
  // Unconsumed trailing bytes mean a torn last page.
  if (sync.fill != sync.returned) out.crc_ok = false;
  if (stream_init) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return out;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

std::vector<float> decode_opus(const OggFile& file) {
  std::vector<float> pcm;
  if (file.packets.size() < 2) return pcm;
  const auto& head = file.packets[0];
  const int pre_skip = head[10] | (head[11] << 8);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<float> frame(5760 * 2);
  for (size_t i = 2; i < file.packets.size(); ++i) {
    const auto& p = file.packets[i];
    const int n = opus_decode_float(dec, p.empty() ? nullptr : p.data(), static_cast<opus_int32>(p.size()),
                                    frame.data(), 5760, 0);
    if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + n * 2);
  }
  opus_decoder_destroy(dec);
  const size_t skip = std::min(pcm.size(), static_cast<size_t>(pre_skip) * 2);
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(skip));
  return pcm;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

}  // namespace vory::core::test
