// OCR through Tesseract: one engine per reading thread, set up once (that takes a good part of a second)
// and ended with the thread.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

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
      // The image library and the engine write their complaints to standard error, into the program's
      // own output; what they complain of comes back as this reader's error or an empty text anyway.
      static const bool quiet = [] {
        setMsgSeverity(L_SEVERITY_NONE);
        return true;
      }();
      (void)quiet;
      if (engine.api.Init(nullptr, "eng") != 0) throw OcrError("ocr: the English data could not be loaded");
      engine.api.SetVariable("debug_file", "/dev/null");
      engine.ready = true;
    }
    std::unique_ptr<Pix, void (*)(Pix*)> pix(pixRead(path.c_str()), [](Pix* p) { pixDestroy(&p); });
    if (!pix) throw OcrError("ocr: cannot read " + path.string());
    // Leptonica reads the file itself; an image it cannot decode never reaches the engine.
    engine.api.SetImage(pix.get());
    const bool recognised = engine.api.Recognize(nullptr) == 0;
    std::string out;
    if (recognised) {
      // Line by line, so the text is the lines joined by one line feed: no blank lines between
      // paragraphs and nothing after the last line.
      std::unique_ptr<tesseract::ResultIterator> it(engine.api.GetIterator());
      if (it) {
        bool first = true;
        do {
          std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
          if (!line) continue;
          std::string text(line.get());
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          if (!first) out += '\n';
          out += text;
          first = false;
        } while (it->Next(tesseract::RIL_TEXTLINE));
      }
    }
    engine.api.Clear();
    if (!recognised) throw OcrError("ocr: recognition failed");
    return out;
  }
};

}  // namespace

std::shared_ptr<TextReader> make_tesseract_reader() { return std::make_shared<TesseractReader>(); }

}  // namespace vory::platform
