// Writes the seed corpus of the model-load fuzz target: small valid GGUF files and legacy headers.
#include <cstdio>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace {

void write_gguf(const std::string& path, const char* arch, int tensors) {
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", arch);
  gguf_set_val_str(g, "stt.variant", "seed");
  gguf_set_val_bool(g, "stt.capability.streaming", true);
  ggml_init_params ip{1 << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  for (int i = 0; i < tensors; ++i) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, i % 2 == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16, 8 + i);
    ggml_set_name(t, ("w." + std::to_string(i)).c_str());
    std::vector<char> zero(ggml_nbytes(t), 1);
    std::copy(zero.begin(), zero.end(), static_cast<char*>(t->data));
    gguf_add_tensor(g, t);
  }
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
}

void write_raw(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  write_gguf(dir + "/fuzz.gguf", "fuzz", 3);
  write_gguf(dir + "/unknown.gguf", "parakeet", 1);
  write_raw(dir + "/silero.bin", std::string("lmgg\x0a\0\0\0silero-16k", 18) + std::string(32, '\0'));
  write_raw(dir + "/whisper.bin", std::string("lmgg\x09\0\0\0", 8) + std::string(32, 'x'));
  return 0;
}
