#include "search/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "search/sheets/internal.h"
#include "search/sheets/sheets.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A zip archive of the given entries, written with libzip.
void write_zip(const std::filesystem::path& p, const std::map<std::string, std::string>& entries) {
  int error = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

const char* kRels =
    "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/></Relationships>";

std::string sheet_xml(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         rows + "</sheetData></worksheet>";
}

// A workbook of two sheets; the second sheet is listed first in the archive, the first one in the
// workbook is what counts.
std::map<std::string, std::string> xlsx_entries(const std::string& first_rows, const std::string& strings) {
  return {
      {"_rels/.rels", kRels},
      {"xl/workbook.xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><workbookPr/><sheets>"
       "<sheet name=\"One\" sheetId=\"1\" r:id=\"rId7\"/><sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>"
       "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId2\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId7\" Type=\"http://x/worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"http://x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
       "<Relationship Id=\"rId4\" Type=\"http://x/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>second sheet "
                                             "secret</t></is></c></row>")},
      {"xl/worksheets/sheet2.xml", sheet_xml(first_rows)},
      {"xl/sharedStrings.xml",
       "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + strings + "</sst>"},
      {"xl/styles.xml",
       "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><numFmts count=\"1\">"
       "<numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\"/></numFmts><cellXfs count=\"4\"><xf numFmtId=\"0\"/>"
       "<xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"22\"/></cellXfs></styleSheet>"},
  };
}

TEST(ExtractFileText, PlainText) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::optional<std::string> text;
  };
  std::string big;
  for (int i = 0; big.size() < 200'000; ++i) big += "line " + std::to_string(i) + "\n";
  // A three-byte character starting at 65,534: only two of its bytes are read.
  std::string split(65'534, 'a');
  split += "\u20AC tail";
  const Case cases[] = {
      {"utf8", "Notes.MD", "Budget 2024\n", "Budget 2024\n"},
      {"latin1", "old.log", "caf\xE9 na\xEFve", "caf\uFFFD na\uFFFDve"},
      {"bom_kept", "bom.txt", "\xEF\xBB\xBFhello", "\uFEFFhello"},
      {"nul_bytes", "nul.json", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"first_64k", "big.log", big, big.substr(0, 65'536)},
      {"split_character", "split.csv", split, split.substr(0, 65'534)},
      {"unknown_kind", "photo.png", "x", std::nullopt},
      {"xlsb_not_known", "report.xlsb", "x", std::nullopt},
      {"dot_only_name", ".txt", "hidden", std::nullopt},
      {"no_extension", "README", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir / c.file, c.bytes);
    EXPECT_EQ(extract_file_text(dir / c.file), c.text);
  }
  EXPECT_EQ(extract_file_text(dir / "missing.txt"), std::nullopt);
}

TEST(ExtractFileText, FifoAndDirectoryAreNoText) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "notes.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "book.xlsx").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.md");
  // Returns at once instead of waiting for a writer.
  EXPECT_EQ(extract_file_text(dir / "notes.txt"), std::nullopt);
  EXPECT_EQ(extract_file_text(dir / "book.xlsx"), std::nullopt);
  EXPECT_EQ(extract_file_text(dir / "folder.md"), std::nullopt);
}

TEST(ExtractFileText, XlsxFirstSheet) {
  TempDir dir;
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"/><c r=\"C1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>0.1</v></c><c r=\"B2\"><v>3.0</v></c><c r=\"C2\" t=\"b\"><v>1</v></c>"
      "<c r=\"D2\" t=\"b\"><v>0</v></c><c r=\"E2\" t=\"e\"><v>#DIV/0!</v></c></row>"
      "<row r=\"3\"/>"
      "<row r=\"4\"><c r=\"A4\" s=\"1\"><v>45292</v></c><c r=\"B4\" s=\"2\"><v>45293</v></c>"
      "<c r=\"C4\" s=\"3\"><v>45292.5</v></c><c r=\"D4\" t=\"str\"><v>formula text</v></c></row>"
      "<row r=\"5\"><c r=\"A5\" t=\"s\"><v>99</v></c><c r=\"ZZZZZ0\" t=\"s\"><v>-1</v></c><c r=\"!\"><v>7</v></c>"
      "</row>";
  const std::string strings = "<si><t>a</t></si><si><r><t>b</t></r><r><t>c</t></r><rPh><t>x</t></rPh></si>";
  write_zip(dir / "book.xlsx", xlsx_entries(rows, strings));
  EXPECT_EQ(extract_file_text(dir / "book.xlsx"),
            "a\tbc\n0.1\t3\tTRUE\tFALSE\t#DIV/0!\n2024-01-01\t2024-01-02\t2024-01-01 12:00:00\tformula text\n7\n");
  // Capitals: the reader tries its formats in turn and finds the same workbook.
  std::filesystem::copy_file(dir / "book.xlsx", dir / "REPORT.XLSX");
  EXPECT_EQ(extract_file_text(dir / "REPORT.XLSX"), extract_file_text(dir / "book.xlsx"));
  std::filesystem::copy_file(dir / "book.xlsx", dir / "macro.xlsm");
  EXPECT_EQ(extract_file_text(dir / "macro.xlsm"), extract_file_text(dir / "book.xlsx"));
}

TEST(ExtractFileText, XlsxEmptyFirstSheetAndDamage) {
  TempDir dir;
  write_zip(dir / "empty.xlsx", xlsx_entries("", ""));
  EXPECT_EQ(extract_file_text(dir / "empty.xlsx"), "");
  write(dir / "corrupt.xlsx", "PK\x03\x04 not really a zip");
  EXPECT_EQ(extract_file_text(dir / "corrupt.xlsx"), std::nullopt);
  sheets::set_xls_reader(VORY_XLS_READER);
  write(dir / "corrupt.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\x01'));
  EXPECT_EQ(extract_file_text(dir / "corrupt.xls"), std::nullopt);
  auto broken = xlsx_entries("<row><c><v>1</v></c></row>", "");
  broken["xl/worksheets/sheet2.xml"] = "<worksheet><sheetData><row><c><v>1</v></c></row>";  // cut short
  write_zip(dir / "broken.xlsx", broken);
  EXPECT_EQ(extract_file_text(dir / "broken.xlsx"), std::nullopt);
  auto no_sheet = xlsx_entries("", "");
  no_sheet["xl/workbook.xml"] = "<workbook><sheets/></workbook>";
  write_zip(dir / "nosheet.xlsx", no_sheet);
  EXPECT_EQ(extract_file_text(dir / "nosheet.xlsx"), std::nullopt);
}

TEST(ExtractFileText, XlsxLargeSheetStopsAtTheLimit) {
  TempDir dir;
  std::string rows;
  for (int r = 1; r <= 60'000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c><c t=\"inlineStr\"><is><t>" +
            "row text number " + std::to_string(r) + "</t></is></c></row>";
  }
  write_zip(dir / "big.xlsx", xlsx_entries(rows, ""));
  std::optional<std::string> text = extract_file_text(dir / "big.xlsx");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 65'536u);
  EXPECT_EQ(text->rfind("1\trow text number 1\n2\t", 0), 0u);
}

TEST(ExtractFileText, PartInflatingPastTheCapIsAbsent) {
  TempDir dir;
  auto entries = xlsx_entries("", "");
  // Shared strings read whole: a part of 65 MiB of zeros packs into a few kilobytes.
  entries["xl/sharedStrings.xml"] = std::string(sheets::kMaxPartBytes + (1u << 20), ' ');
  write_zip(dir / "bomb.xlsx", entries);
  EXPECT_LT(std::filesystem::file_size(dir / "bomb.xlsx"), 1u << 20);
  EXPECT_EQ(extract_file_text(dir / "bomb.xlsx"), std::nullopt);
}

std::string ods_content(const std::string& tables) {
  return "<?xml version=\"1.0\"?><office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>" +
         tables + "</office:spreadsheet></office:body></office:document-content>";
}

TEST(ExtractFileText, OdsFirstTable) {
  TempDir dir;
  const std::string first =
      "<table:table table:name=\"One\"><table:table-row>"
      "<table:table-cell office:value-type=\"string\"><text:p>a<text:s text:c=\"2\"/>b</text:p></table:table-cell>"
      "<table:table-cell table:number-columns-repeated=\"16000\"/>"
      "<table:table-cell office:value-type=\"float\" office:value=\"2.50\"><text:p>2,5</text:p></table:table-cell>"
      "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-01\"/>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-01T08:30:00\"/>"
      "<table:table-cell office:value-type=\"time\" office:time-value=\"PT13H05M09S\"/>"
      "</table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell "
      "table:number-columns-repeated=\"1024\"/></table:table-row>"
      "<table:table-row-group><table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
      "table:number-columns-repeated=\"2\"><text:p>x</text:p></table:table-cell></table:table-row>"
      "</table:table-row-group></table:table>";
  const std::string second =
      "<table:table table:name=\"Two\"><table:table-row><table:table-cell><text:p>second sheet "
      "secret</text:p></table:table-cell></table:table-row></table:table>";
  write_zip(dir / "book.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                               {"content.xml", ods_content(first + second)}});
  EXPECT_EQ(extract_file_text(dir / "book.ods"),
            "a  b\t2.5\tTRUE\t2024-03-01\t2024-03-01 08:30:00\t13:05:09\nx\tx\nx\tx\n");
}

// Binary workbooks: records written here by the format's rules (a 7-bit-group type and size, then the
// body), read through the format tries of a file whose extension the reader does not know.
namespace xlsb {
std::string number(std::uint32_t v, int max_bytes) {
  std::string out;
  for (int i = 0; i < max_bytes; ++i) {
    const auto b = static_cast<unsigned char>(v & 0x7F);
    v >>= 7;
    out.push_back(static_cast<char>(v != 0 ? b | 0x80 : b));
    if (v == 0) break;
  }
  return out;
}
std::string record(std::uint32_t type, const std::string& body) {
  return number(type, 2) + number(static_cast<std::uint32_t>(body.size()), 4) + body;
}
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string wide(const std::u16string& s) {
  return u32(static_cast<std::uint32_t>(s.size())) + std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size());
}
std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string cell(std::uint32_t type, std::uint32_t column, std::uint32_t style, const std::string& value) {
  return record(type, u32(column) + u32(style) + value);
}
std::map<std::string, std::string> entries(const std::string& sheet) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string workbook = record(153, u32(0)) + record(156, u32(0) + u32(1) + wide(u"rId1") + wide(u"Data")) +
                               record(156, u32(0) + u32(2) + wide(u"rId2") + wide(u"Notes"));
  const std::string strings = record(19, std::string(1, '\0') + wide(u"Budget 2024")) +
                              record(19, std::string(1, '\0') + wide(u"caf\u00e9 \U0001F600"));
  // Style 1 shows dates (the built-in format 14), style 2 a custom date and time format.
  const std::string styles = record(44, u16(164) + wide(u"yyyy-mm-dd hh:mm")) + record(617, u32(3)) +
                             record(47, u16(0) + u16(0) + std::string(12, '\0')) +
                             record(47, u16(0) + u16(14) + std::string(12, '\0')) +
                             record(47, u16(0) + u16(164) + std::string(12, '\0')) + record(618, "");
  return {{"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + rel +
                              "officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"},
          {"xl/workbook.bin", workbook},
          {"xl/_rels/workbook.bin.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
                                             "worksheet\" Target=\"worksheets/sheet1.bin\"/>"
                                             "<Relationship Id=\"rId2\" Type=\"" +
                                             rel +
                                             "worksheet\" Target=\"worksheets/sheet2.bin\"/>"
                                             "<Relationship Id=\"rId3\" Type=\"" +
                                             rel +
                                             "sharedStrings\" Target=\"sharedStrings.bin\"/>"
                                             "<Relationship Id=\"rId4\" Type=\"" +
                                             rel + "styles\" Target=\"styles.bin\"/></Relationships>"},
          {"xl/sharedStrings.bin", strings},
          {"xl/styles.bin", styles},
          {"xl/worksheets/sheet1.bin", sheet},
          {"xl/worksheets/sheet2.bin", record(0, u32(0)) + cell(6, 0, 0, wide(u"second sheet"))}};
}
}  // namespace xlsb

TEST(ExtractFileText, BinaryWorkbookByTryingTheFormats) {
  using namespace xlsb;
  TempDir dir;
  const std::string row = record(0, u32(0) + std::string(11, '\0'));
  const std::string sheet = row + cell(7, 0, 0, u32(0)) + cell(1, 1, 0, "") + cell(5, 2, 0, f64(1250.5)) +
                            cell(2, 3, 0, u32((42 << 2) | 2)) + cell(2, 4, 0, u32((12345 << 2) | 3)) +
                            cell(4, 5, 0, std::string(1, '\1')) + cell(3, 6, 0, std::string(1, '\x07')) + row +
                            cell(5, 0, 1, f64(45292)) + cell(5, 1, 2, f64(45292.75)) + cell(7, 2, 0, u32(1)) +
                            cell(7, 3, 0, u32(99)) + cell(9, 4, 0, f64(0.1) + std::string(2, '\0')) +
                            cell(8, 5, 0, wide(u"formula text") + std::string(2, '\0')) + row + cell(1, 0, 0, "") +
                            row + cell(6, 0, 0, wide(u"last"));
  write_zip(dir / "book.XLSX", entries(sheet));
  EXPECT_EQ(extract_file_text(dir / "book.XLSX"),
            "Budget 2024\t1250.5\t42\t123.45\tTRUE\t#DIV/0!\n"
            "2024-01-01\t2024-01-01 18:00:00\tcaf\u00e9 \U0001F600\t0.1\tformula text\nlast\n");
  // Named .xlsb the file is of no known kind; a cell record cut short makes the workbook absent.
  write_zip(dir / "book.xlsb", entries(sheet));
  EXPECT_EQ(extract_file_text(dir / "book.xlsb"), std::nullopt);
  write_zip(dir / "cut.XLSX", entries(row + record(5, u32(0) + u32(0) + "abc")));
  EXPECT_EQ(extract_file_text(dir / "cut.XLSX"), std::nullopt);
}

// Real writers: gnumeric's ssconvert turns one CSV into the three formats. The xls goes through the
// reader program of this build.
TEST(ExtractFileText, WorkbooksWrittenBySsconvert) {
  if (std::system("command -v ssconvert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssconvert is not installed";
  sheets::set_xls_reader(VORY_XLS_READER);
  TempDir dir;
  write(dir / "data.csv", "Item,Amount,When\nBudget 2024,1250.5,2024-01-05\nRent,-300,2024-02-01\n");
  for (const char* ext : {"xls", "xlsx", "ods"}) {
    SCOPED_TRACE(ext);
    const std::filesystem::path out = dir / (std::string("data.") + ext);
    const std::string cmd = "ssconvert '" + (dir / "data.csv").string() + "' '" + out.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::optional<std::string> text = extract_file_text(out);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Item\tAmount\tWhen\nBudget 2024\t1250.5\t2024-01-05\nRent\t-300\t2024-02-01\n");
  }
  // The limit reaches the reader; the workbook in memory goes through it too.
  EXPECT_EQ(sheets::first_sheet_text(dir / "data.xls", sheets::Format::xls, 10), "Item\tAmount\tWhen\n");
  std::ifstream in(dir / "data.xls", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sheets::first_sheet_text(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                     sheets::Format::xls, 10),
            "Item\tAmount\tWhen\n");
  // The directory check passes a real writer's workbook and refuses it once an entry states a name longer
  // than its field.
  std::string long_name = bytes;
  std::uint32_t start = 0;
  for (int i = 3; i >= 0; --i) start = (start << 8) | static_cast<unsigned char>(bytes[0x30 + i]);
  const std::size_t directory = (std::size_t{start} + 1) * 512;
  ASSERT_LT(directory + 128, bytes.size());
  long_name[directory + 64] = '\xFE';
  long_name[directory + 65] = '\xFF';
  write(dir / "long-name.xls", long_name);
  for (const auto& [name, fits] : {std::pair{"data.xls", true}, std::pair{"long-name.xls", false}}) {
    const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sheets::xls_directory_names_fit(fd), fits) << name;
    ::close(fd);
  }
  // Without its reader a legacy workbook is unreadable, as a damaged one is.
  sheets::set_xls_reader(dir / "no-such-reader");
  EXPECT_EQ(extract_file_text(dir / "data.xls"), std::nullopt);
  sheets::set_xls_reader(VORY_XLS_READER);
}

// The directory check reads the sector FreeXL reads: the header names the sector size and the directory's
// first sector, whose 128-byte entries state their name's length at byte 64.
TEST(XlsDirectoryCheck, NameLengthsOfTheFirstDirectorySector) {
  struct Case {
    const char* what;
    int shift;
    std::uint32_t start;
    std::size_t entry;
    unsigned name_size;
    std::size_t file_bytes;  // 0: the header and the sector whole
    bool fits;
  };
  const Case cases[] = {
      {"names that fill their field", 9, 0, 3, 64, 0, true},
      {"one byte over", 9, 0, 3, 65, 0, false},
      {"the largest length", 9, 2, 0, 0xFFFF, 0, false},
      {"the last entry of a large sector", 12, 1, 31, 0xFFFE, 0, false},
      {"a large sector that fits", 12, 1, 31, 64, 0, true},
      {"a sector cut short", 9, 2, 0, 0, 512 * 3 + 100, false},
      {"a sector size FreeXL refuses", 10, 0, 0, 0, 0, false},
      // (0xFFFFFFFF + 1) * 512 wraps to 0 in FreeXL's 32 bits: the header is read as the directory.
      {"the wrapping sector index", 9, 0xFFFFFFFF, 0, 0x100, 0, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t sector = std::size_t{1} << c.shift;
    const std::size_t at = c.start == 0xFFFFFFFF ? 0 : (c.start + 1) * sector;
    std::string file(std::max<std::size_t>(512, at + sector), '\0');
    file.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    file[0x1E] = static_cast<char>(c.shift);
    for (int i = 0; i < 4; ++i) file[0x30 + i] = static_cast<char>(c.start >> (8 * i));
    file[at + c.entry * 128 + 64] = static_cast<char>(c.name_size & 0xFF);
    file[at + c.entry * 128 + 65] = static_cast<char>(c.name_size >> 8);
    if (c.file_bytes) file.resize(c.file_bytes);
    write(dir / "book.xls", file);
    const int fd = ::open((dir / "book.xls").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sheets::xls_directory_names_fit(fd), c.fits);
    ::close(fd);
  }
}

TEST(SheetDisplay, NumbersAndDates) {
  EXPECT_EQ(sheets::number_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(sheets::number_text(1e21), "1e+21");
  EXPECT_EQ(sheets::serial_date_text(1, sheets::DateKind::date, false), "1900-01-01");
  EXPECT_EQ(sheets::serial_date_text(61, sheets::DateKind::date, false), "1900-03-01");
  EXPECT_EQ(sheets::serial_date_text(0, sheets::DateKind::date, true), "1904-01-01");
  EXPECT_EQ(sheets::serial_date_text(1.5, sheets::DateKind::time, false), "36:00:00");
  EXPECT_EQ(sheets::date_kind_of_format("\"day\" 0.00"), sheets::DateKind::none);
  EXPECT_EQ(sheets::date_kind_of_format("[Red]0.00;[Blue]-0.00"), sheets::DateKind::none);
  EXPECT_EQ(sheets::date_kind_of_format("yyyy-mm-dd hh:mm"), sheets::DateKind::date_time);
  EXPECT_EQ(sheets::date_kind_of_format("[h]:mm:ss"), sheets::DateKind::time);
  EXPECT_EQ(sheets::date_kind_of_format("General"), sheets::DateKind::none);
}

}  // namespace
}  // namespace vory::core
