// Target: one OCR read through the platform layer at most 1.1× a bare TessBaseAPI run on the same file
// (an engine made once, as the layer keeps one per thread), with CPU time at most 1.1× wall time (run
// with OMP_THREAD_LIMIT=1, as the program does). The page is a dense 1280×800 screen of text.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vory/platform/ocr.h"
#include "vory/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path& page() {
  static vory::testing::TempDir dir("vory-bench");
  static const fs::path path = [] {
    const fs::path p = dir / "page.png";
    std::string cmd = "convert -size 1280x800 xc:white -fill black -pointsize 16";
    for (int line = 0; line < 38; ++line) {
      cmd += " -annotate +20+" + std::to_string(20 + line * 20) + " 'Invoice INV-" + std::to_string(4000 + line) +
             " purchase order PO 45001" + std::to_string(line) + " shipped in container CSQU3054383 on time'";
    }
    cmd += " " + p.string();
    if (std::system(cmd.c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

void BM_OcrBareTesseract(benchmark::State& state) {
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, "eng") != 0) std::abort();
  for (auto _ : state) {
    Pix* pix = pixRead(page().c_str());
    api.SetImage(pix);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    benchmark::DoNotOptimize(text.get());
    api.Clear();
    pixDestroy(&pix);
  }
  api.End();
}
BENCHMARK(BM_OcrBareTesseract)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

void BM_OcrLayer(benchmark::State& state) {
  auto reader = vory::platform::make_tesseract_reader();
  reader->read_image_file(page());  // the thread's engine, made once as in the program
  for (auto _ : state) benchmark::DoNotOptimize(reader->read_image_file(page()));
}
BENCHMARK(BM_OcrLayer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

}  // namespace
