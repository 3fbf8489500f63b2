// The Tesseract reader's manners: the engine and its image library say nothing on the program's
// standard error (their complaints about a file become the reader's error or an empty text).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "vory/platform/ocr.h"
#include "vory/testing/temp_dir.h"

namespace vory::platform {
namespace {

// What the callable writes to file descriptor 2.
template <typename F>
std::string stderr_of(F&& f) {
  std::fflush(stderr);
  FILE* sink = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(sink), 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(sink);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, sink)) out.append(buf, n);
  std::fclose(sink);
  return out;
}

TEST(OcrTesseract, ComplaintsStayOffStandardError) {
  testing::TempDir dir;
  const auto bad = dir.path() / "frame.jpg";
  std::ofstream(bad) << "not an image";
  auto reader = make_tesseract_reader();
  const std::string said = stderr_of([&] { EXPECT_THROW(reader->read_image_file(bad), OcrError); });
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace vory::platform
