// OCR through Tesseract: one engine per reading thread, set up once (that takes a good part of a second)
// and ended with the thread.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <cstdlib>
#include <memory>

#include "vory/platform/ocr.h"

namespace vory::platform {
namespace {

struct Engine {
  tesseract::TessBaseAPI api;
  bool ready = false;
  ~Engine() {
    if (ready) api.End();
  }
};

class TesseractReader final : public TextReader {
 public:
  std::string read_image_file(const std::filesystem::path& path) override {
    thread_local Engine engine;
    if (!engine.ready) {
      if (engine.api.Init(nullptr, "eng") != 0) throw OcrError("ocr: the English data could not be loaded");
      engine.ready = true;
    }
    std::unique_ptr<Pix, void (*)(Pix*)> pix(pixRead(path.c_str()), [](Pix* p) { pixDestroy(&p); });
    if (!pix) throw OcrError("ocr: cannot read " + path.string());
    engine.api.SetImage(pix.get());
    std::unique_ptr<char[]> text(engine.api.GetUTF8Text());
    engine.api.Clear();
    if (!text) throw OcrError("ocr: recognition failed");
    std::string out(text.get());
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
};

}  // namespace

std::shared_ptr<TextReader> make_tesseract_reader() { return std::make_shared<TesseractReader>(); }

}  // namespace vory::platform
