#pragma once
// The local speech engine over generated models, for the benchmarks that need it at its real size: a
// parakeet transducer of the given shape with the small voice-activity and language models beside it,
// written once into a temporary models folder with their receipts and loaded by the engine's own loader.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine.h"
#include "model_loader.h"
#include "native.h"
#include "speech_models.h"
#include "stt_test_support.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt::test {

// The 0.6B shape: d_model 1024, 24 layers, 8 heads, ff 4096, conv kernel 9, 8x subsampling with 256
// channels, 128 mel bins, 1025 tokens, a 640-unit predictor and joint, Q8_0 matrices.
inline ParakeetShape parakeet_06b_shape(bool streaming, bool favour) {
  ParakeetShape s;
  s.d = 1024;
  s.heads = 8;
  s.dff = 4096;
  s.kernel = 9;
  s.channels = 256;
  s.mels = 128;
  s.layers = 24;
  s.pred_h = 640;
  s.pred_v = 1025;
  s.joint_h = 640;
  s.streaming = streaming;
  s.favour = favour;
  s.type = GGML_TYPE_Q8_0;
  return s;
}

struct GeneratedEngine {
  testing::TempDir dir;
  ModelsFolder folder;
  std::size_t pk_bytes = 0;

  explicit GeneratedEngine(const ParakeetShape& shape) {
    const auto scratch = dir.path() / "scratch";
    std::filesystem::create_directories(scratch);
    write_parakeet(scratch / "pk.gguf", shape);
    write_silero(scratch / "vad.gguf", true);
    write_ecapa(scratch / "lid.gguf", 0);
    // The receipts are written against the files' own sizes and digests.
    std::array<std::string, kModelCount> contents;
    const char* names[] = {"pk.gguf", "pk.gguf", "vad.gguf", "lid.gguf"};
    for (std::size_t i = 0; i < kModelCount; ++i) contents[i] = read_file(scratch / names[i]);
    pk_bytes = contents[0].size();
    folder = ModelsFolder{dir.path() / "models", catalog_for(contents)};
    std::filesystem::create_directories(folder.dir);
    for (std::size_t i = 0; i < kModelCount; ++i) {
      write_file(folder.model_path(static_cast<ModelId>(i)), contents[i]);
      models_write_receipt(folder, static_cast<ModelId>(i));
    }
    contents = {};
    std::filesystem::remove_all(scratch);
  }

  // An engine with every model loaded, its sessions on `threads` workers.
  std::shared_ptr<EngineHandle> engine(int threads) {
    EngineConfig config;
    config.models = folder;
    config.backend = std::make_shared<NativeBackend>(threads);
    auto shared = std::make_shared<EngineShared>(std::move(config));
    auto handle = EngineHandle::start(shared);
    engine_loader_start(shared);
    for (;;) {
      {
        std::lock_guard lock(shared->status_mutex);
        if (shared->status.loaded_model != kNoModel) break;
        if (!shared->status.loader_busy && shared->status.last_error) {
          throw std::runtime_error(*shared->status.last_error);
        }
      }
      shared->wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return handle;
  }
};

}  // namespace vory::stt::test
