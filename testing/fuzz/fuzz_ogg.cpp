// libFuzzer target over the Ogg page walker that reads recorded segments back: any bytes give a summary
// (complete or not), and a complete one only for a walk that really reached the last page.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/ogg_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vory::core::OggSummary summary = vory::core::ogg_summarise(std::span<const std::uint8_t>(data, size));
  // Every page starts with its 27-byte header and the first carries a 19-byte OpusHead.
  if (summary.complete && size < 27 + 1 + 19) __builtin_trap();
  return 0;
}
