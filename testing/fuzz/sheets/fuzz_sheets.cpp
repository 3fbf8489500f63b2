// Fuzz target of the spreadsheet reader: the first byte picks the format, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "search/sheets/sheets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vory::core::sheets::Format;
  if (size < 1) return 0;
  static constexpr Format kFormats[] = {Format::xls, Format::xlsx, Format::xlsb, Format::ods};
  const Format format = kFormats[data[0] % 4];
  (void)vory::core::sheets::first_sheet_text(std::span<const std::uint8_t>(data + 1, size - 1), format, 65'536);
  return 0;
}
