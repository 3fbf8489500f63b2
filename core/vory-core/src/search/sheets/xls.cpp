// Legacy binary workbooks through FreeXL, which reads the whole file and renders dates itself.

#include <freexl.h>

#include "search/sheets/internal.h"

namespace vory::core::sheets {
namespace {

class Handle {
 public:
  ~Handle() {
    if (h_) freexl_close(h_);
  }
  const void** out() { return &h_; }
  const void* get() const { return h_; }

 private:
  const void* h_ = nullptr;
};

}  // namespace

std::optional<std::string> xls_first_sheet(const std::filesystem::path& path, std::size_t limit) {
  Handle handle;
  const int opened = freexl_open(path.c_str(), handle.out());
  if (opened != FREEXL_OK || !handle.get()) return std::nullopt;
  unsigned int info = 0;
  if (freexl_get_info(handle.get(), FREEXL_BIFF_PASSWORD, &info) != FREEXL_OK || info != FREEXL_BIFF_PLAIN)
    return std::nullopt;
  unsigned int sheets = 0;
  if (freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK || sheets == 0)
    return std::nullopt;
  if (freexl_select_active_worksheet(handle.get(), 0) != FREEXL_OK) return std::nullopt;
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_worksheet_dimensions(handle.get(), &rows, &columns) != FREEXL_OK) return std::nullopt;
  SheetText text(limit);
  for (unsigned int r = 0; r < rows; ++r) {
    for (unsigned short c = 0; c < columns; ++c) {
      FreeXL_CellValue cell;
      if (freexl_get_cell_value(handle.get(), r, c, &cell) != FREEXL_OK) return std::nullopt;
      switch (cell.type) {
        case FREEXL_CELL_INT:
          text.cell(std::to_string(cell.value.int_value));
          break;
        case FREEXL_CELL_DOUBLE:
          text.cell(number_text(cell.value.double_value));
          break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          if (cell.value.text_value) text.cell(cell.value.text_value);
          break;
        default:
          break;
      }
    }
    text.end_row();
    if (text.full()) break;
  }
  return text.take();
}

}  // namespace vory::core::sheets
