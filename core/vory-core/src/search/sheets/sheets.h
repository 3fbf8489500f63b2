// A small spreadsheet reader: the first sheet of a workbook as tab-separated lines of its cells' display
// texts. Office Open XML (xlsx, xlsm) and OpenDocument (ods) through libzip and pugixml, binary
// workbooks (xlsb) through libzip and a reader of their records, legacy binary workbooks (xls) through
// FreeXL in a program of its own.
//
// Display texts: numbers in their shortest round-trip form, dates (cells whose number format is a date
// or time format) as ISO dates and times, booleans as TRUE and FALSE, error values as stored, texts as
// they are. Empty cells are dropped, so later cells of a row move left; a row with no text adds nothing.
//
// Every failure (not a workbook of the format, no sheet, a damaged part) is the absent result. A part
// that would have to be inflated past kMaxPartBytes makes the workbook absent, so a small archive
// cannot unpack into gigabytes. Reading stops as soon as the text holds more than the caller's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vory::core::sheets {

inline constexpr std::size_t kMaxPartBytes = 64u << 20;

enum class Format { xls, xlsx, xlsb, ods };

// The formats in the order they are tried for a file whose extension the reader does not know.
inline constexpr Format kTryOrder[] = {Format::xls, Format::xlsx, Format::xlsb, Format::ods};

// The format an extension names as written ("xls", "xlsx", "xlsm", "ods"); nothing for any other
// spelling, capitals included.
std::optional<Format> format_for_extension(std::string_view extension);

// The first sheet's text of the file, read as `format`; stops once the text is longer than `limit`
// bytes (the caller cuts it). Nothing when the file is not such a workbook or has no sheet.
std::optional<std::string> first_sheet_text(const std::filesystem::path& path, Format format, std::size_t limit);
// With the format picked from the extension as written, else each format in kTryOrder.
std::optional<std::string> first_sheet_text(const std::filesystem::path& path, std::string_view extension,
                                            std::size_t limit);
// The same over bytes in memory (the zip formats read them in place; xls goes through a temporary file,
// since FreeXL reads only files).
std::optional<std::string> first_sheet_text(std::span<const std::uint8_t> bytes, Format format, std::size_t limit);

// The program that reads legacy binary workbooks: kXlsReaderName beside the running executable unless
// one was set (a test names the one in its build tree). Set before the first workbook is read.
inline constexpr std::string_view kXlsReaderName = "vory-xls-reader";
void set_xls_reader(std::filesystem::path program);
std::filesystem::path xls_reader();

// Opens a regular file for reading without blocking on a FIFO or device (which are refused): the
// descriptor, or -1.
int open_regular_file(const std::filesystem::path& path);

// ---- display texts, shared by the readers ----

// Shortest text that reads back as the same double.
std::string number_text(double value);
// A spreadsheet serial day number as "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS".
enum class DateKind { none, date, date_time, time };
std::string serial_date_text(double serial, DateKind kind, bool epoch_1904);
// What an Office number format code shows: a date, a date and time, a time, or no date at all.
DateKind date_kind_of_format(std::string_view format_code);
// The built-in number formats of Office Open XML and BIFF.
DateKind date_kind_of_builtin(std::uint32_t format_id);

}  // namespace vory::core::sheets
