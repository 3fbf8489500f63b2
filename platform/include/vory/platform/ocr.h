#pragma once
// The text in an image file, read on the device.
//
// Implementations: a scripted fake (fake_ocr.h) and Tesseract with its English data
// (make_tesseract_reader). Each thread that reads gets an engine of its own, made at its first read and
// kept for the thread's life, so no read waits for another and no read pays for setting an engine up.
// Tesseract's OpenMP threads multiply the cores a read takes for no gain at this size; the process is
// expected to run with OMP_THREAD_LIMIT=1 (the program's entry sees to it before the library loads).

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace vory::platform {

class OcrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TextReader {
 public:
  virtual ~TextReader() = default;
  // The recognised lines, joined with line feeds; throws OcrError.
  virtual std::string read_image_file(const std::filesystem::path& path) = 0;
};

// Language "eng" from the system's tessdata.
std::shared_ptr<TextReader> make_tesseract_reader();

}  // namespace vory::platform
