// libFuzzer target over transcribe_model_load_file: truncated and corrupted GGUF and legacy container
// files must end in a status, never a crash, hang or leak.
//
// A fuzz-only family "fuzz" is registered through the internal hook so that inputs which get past the
// container and key checks also exercise the weight store (mapping and copying every tensor).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend.h"
#include "model.h"
#include "weights.h"

namespace {

struct FuzzModel : transcribe_model {
  transcribe::BackendSet backends;
  ggml_context* weights = nullptr;
  transcribe::WeightStore store;
  ~FuzzModel() override {
    transcribe::weights_free(store);
    backends.release();
    if (weights != nullptr) ggml_free(weights);
  }
};

transcribe_status fuzz_load(transcribe::LoadContext& ctx, const transcribe_model_params& params,
                            transcribe_model** out);
transcribe_status fuzz_init(transcribe_model*, const transcribe_session_params*, transcribe_session**) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}
transcribe_status fuzz_run(transcribe_session*, const float*, int32_t, const transcribe_run_params&) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

const transcribe::ArchOps kFuzzOps{.name = "fuzz", .load = fuzz_load, .init_context = fuzz_init, .run = fuzz_run};

transcribe_status fuzz_load(transcribe::LoadContext& ctx, const transcribe_model_params& params,
                            transcribe_model** out) {
  auto* m = new FuzzModel();
  m->ops = &kFuzzOps;
  *out = m;
  if (transcribe_status st = transcribe::backend_choose(TRANSCRIBE_BACKEND_CPU, nullptr, "fuzz", m->backends);
      st != TRANSCRIBE_OK)
    return st;
  m->primary_backend = m->backends.primary;
  const int64_t n = gguf_get_n_tensors(ctx.gguf);
  if (n > 4096) return TRANSCRIBE_ERR_GGUF;
  ggml_init_params ip{static_cast<size_t>(n + 1) * ggml_tensor_overhead(), nullptr, true};
  m->weights = ggml_init(ip);
  for (int64_t i = 0; i < n; ++i) {
    const ggml_type type = gguf_get_tensor_type(ctx.gguf, i);
    const size_t bytes = gguf_get_tensor_size(ctx.gguf, i);
    if (bytes > (64u << 20)) return TRANSCRIBE_ERR_GGUF;
    const int64_t elems = static_cast<int64_t>(bytes / ggml_type_size(type)) * ggml_blck_size(type);
    ggml_tensor* t = ggml_new_tensor_1d(m->weights, type, elems);
    ggml_set_name(t, gguf_get_tensor_name(ctx.gguf, i));
  }
  return transcribe::weights_load_tensors(ctx, ctx.gguf, m->weights, m->backends, &params, "fuzz", m->store);
}

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transcribe_log_set_callback(nullptr, nullptr);  // quiet: failures are expected by the thousand
  transcribe::registry_register_for_testing(&kFuzzOps);
  char tmpl[] = "/tmp/transcribe-fuzz-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) std::abort();
  close(fd);
  g_path = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (uint8_t no_mmap = 0; no_mmap < 2; ++no_mmap) {
    transcribe_model_params p;
    transcribe_info32_init(&p);
    p.no_mmap = no_mmap;
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(g_path.c_str(), &p, &m);
    if ((st == TRANSCRIBE_OK) != (m != nullptr)) std::abort();
    if (transcribe_status_name(st) == nullptr) std::abort();
    transcribe_model_free(m);
  }
  return 0;
}
