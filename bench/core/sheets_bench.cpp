// File text extraction of two 50 MiB workbooks beside gnumeric's ssconvert writing the first sheet as CSV,
// in the same run. Time and peak memory (the child's maximum resident size) of each; target: peak below
// 512 MiB and ours at least 5 times faster than ssconvert.
//
// The xlsx is the reader's hard case: about 60 MiB of shared strings of random letters and digits (they must be read
// whole before the first cell can be shown, and barely compress), a first sheet of 60,000 rows naming
// them, with numbers and dates, and a small second sheet. The ods holds the same kind of text inline in its
// first table. Both are written here with libzip; ssconvert reading them back is the check that they are
// ordinary workbooks.
//
//   build/default/bench/core/vory_sheets_bench [rounds]
//   (the program runs itself with "extract FILE" for each of our measurements, so the peak is the reader's)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "search/extract.h"
#include "vory/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string random_word(std::mt19937& rng, std::size_t n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string w(n, 'a');
  for (char& c : w) c = kLetters[rng() % kLetters.size()];
  return w;
}

void add_entry(zip_t* z, const char* name, std::string& bytes) {
  zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  if (!src || zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8) < 0) {
    std::fprintf(stderr, "zip: %s\n", zip_strerror(z));
    std::exit(1);
  }
}

// libzip reads the buffers at close, so they must outlive it.
void write_zip(const fs::path& path, std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) std::exit(1);
  for (auto& [name, bytes] : entries) add_entry(z, name.c_str(), bytes);
  if (zip_close(z) != 0) std::exit(1);
}

void write_xlsx(const fs::path& path) {
  std::mt19937 rng(3);
  constexpr int kStrings = 600'000;
  std::string strings = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  for (int i = 0; i < kStrings; ++i) strings += "<si><t>" + random_word(rng, 80 + rng() % 20) + "</t></si>";
  strings += "</sst>";
  std::string sheet = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  // Ten strings, eleven numbers and a date a row; the numbers bring the file to about 50 MiB.
  constexpr int kColumns = 22;
  for (int r = 1; r <= kStrings / 10; ++r) {
    sheet += fmt::format(R"(<row r="{}">)", r);
    for (int c = 0; c < kColumns; ++c) {
      const std::string ref = fmt::format("{}{}", static_cast<char>('A' + c), r);
      if (c < 10) {
        sheet += fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, (r - 1) * 10 + c);
      } else if (c < kColumns - 1) {
        sheet += fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, static_cast<double>(rng()) / 7.0);
      } else {
        sheet += fmt::format(R"(<c r="{}" s="1"><v>{}</v></c>)", ref, 40'000 + rng() % 8'000);
      }
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
       R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
       R"(</Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
       R"(<sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Notes" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)"
       R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
       R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
       R"(</Relationships>)"},
      {"xl/styles.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
       R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
       R"(<fills count="1"><fill><patternFill patternType="none"/></fill></fills>)"
       R"(<borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
       R"(<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
       R"(<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>)"},
      {"xl/worksheets/sheet1.xml", std::move(sheet)},
      {"xl/worksheets/sheet2.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
       R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>second sheet</t></is></c></row></sheetData></worksheet>)"},
      {"xl/sharedStrings.xml", std::move(strings)},
  };
  write_zip(path, entries);
}

void write_ods(const fs::path& path) {
  std::mt19937 rng(4);
  std::string content = R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
                        R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                        R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
                        R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">)"
                        R"(<office:body><office:spreadsheet><table:table table:name="Data">)";
  for (int r = 0; r < 73'000; ++r) {
    content += "<table:table-row>";
    for (int c = 0; c < 10; ++c) {
      content += "<table:table-cell office:value-type=\"string\"><text:p>" + random_word(rng, 80 + rng() % 20) +
                 "</text:p></table:table-cell>";
    }
    content += fmt::format(
        "<table:table-cell office:value-type=\"float\" office:value=\"{0}\"><text:p>{0}</text:p></table:table-cell>"
        "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-{1:02}\"><text:p>x</text:p>"
        "</table:table-cell></table:table-row>",
        static_cast<double>(rng()) / 7.0, 1 + r % 28);
  }
  content +=
      "</table:table><table:table table:name=\"Notes\"><table:table-row><table:table-cell "
      "office:value-type=\"string\"><text:p>second sheet</text:p></table:table-cell></table:table-row></table:table>"
      "</office:spreadsheet></office:body></office:document-content>";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
      {"META-INF/manifest.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">)"
       R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>)"
       R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)"},
      {"content.xml", std::move(content)},
  };
  write_zip(path, entries);
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Runs the command in a child and reports its wall time and maximum resident size.
Run run_child(const std::vector<std::string>& argv, bool quiet) {
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "extract") == 0) {
    const std::optional<std::string> text = vory::core::extract_file_text(argv[2]);
    if (!text) return 2;
    // The first line shows the reader saw the first sheet; the sizes go to the parent's report.
    std::printf("%zu bytes: %.60s\n", text->size(), text->c_str());
    return text->find("second sheet") == std::string::npos ? 0 : 3;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  vory::testing::TempDir dir("vory-sheets-bench");
  const fs::path xlsx = dir / "big.xlsx", ods = dir / "big.ods";
  write_xlsx(xlsx);
  write_ods(ods);
  std::printf("xlsx %.1f MiB, ods %.1f MiB\n", static_cast<double>(fs::file_size(xlsx)) / (1 << 20),
              static_cast<double>(fs::file_size(ods)) / (1 << 20));
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const fs::path& book : {xlsx, ods}) {
    for (int round = 0; round < rounds; ++round) {
      const Run ours = run_child({self, "extract", book.string()}, round > 0);
      const fs::path csv = dir / "out.csv";
      const Run theirs =
          run_child({"ssconvert", "--export-type=Gnumeric_stf:stf_csv", book.string(), csv.string()}, true);
      std::printf(
          "%s round %d: ours %.3f s, %.1f MiB peak (exit %d); ssconvert %.2f s, %.1f MiB peak (exit %d, "
          "%.1f MiB of CSV); speed-up %.1fx (target >= 5), peak target < 512 MiB\n",
          book.extension().c_str(), round, ours.seconds, ours.peak_mib, ours.status, theirs.seconds, theirs.peak_mib,
          theirs.status, fs::exists(csv) ? static_cast<double>(fs::file_size(csv)) / (1 << 20) : 0.0,
          theirs.seconds / ours.seconds);
      fs::remove(csv);
    }
  }
  return 0;
}
