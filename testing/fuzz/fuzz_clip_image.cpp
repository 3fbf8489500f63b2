// libFuzzer target over the clipboard's image decoders (PNG with its fallback, BMP): any bytes give a
// picture or vory::Error, never a crash, and a picture's buffer matches its size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clips/clip_image.h"
#include "vory/base/error.h"

namespace {

void check(const vory::core::Picture& p) {
  const std::uint64_t samples = std::uint64_t(p.width) * p.height * p.channels * (p.depth == 16 ? 2 : 1);
  if (p.data.size() != samples) __builtin_trap();
  // Converting and writing a small picture back must work too.
  if (samples <= (1u << 20)) {
    (void)vory::core::picture_to_rgba8(p);
    (void)vory::core::png_encode(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    check(vory::core::png_decode(bytes));
  } catch (const vory::Error&) {}
  try {
    check(vory::core::bmp_decode(bytes));
  } catch (const vory::Error&) {}
  return 0;
}
