#include "arch/granite/granite_tensors.h"

#include "conformer.h"
#include "core.h"
#include "weights.h"

namespace transcribe {

const std::vector<ggml_type>& granite_matrix_types() { return weights_matrix_types(); }

bool granite_bind_rows(ggml_context* weights, const std::string& prefix, const char* family,
                       std::initializer_list<GraniteTensorRow> rows) {
  for (const GraniteTensorRow& r : rows) {
    *r.slot = require_tensor(weights, (prefix + r.name).c_str(), *r.types, r.shape, family);
    if (*r.slot == nullptr) return false;
  }
  return true;
}

bool granite_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string granite_trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && granite_blank(s[a])) ++a;
  while (b > a && granite_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

transcribe_status granite_stack_mel_pairs(const MelFrontend& fe, const float* samples, int32_t n, int32_t threads,
                                          const char* family, std::vector<float>& out, int32_t& T) {
  T = 0;
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = fe.compute(samples, n, mel, mels, frames, threads, 0); st != TRANSCRIBE_OK) return st;
  if (mels < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  const auto stride = static_cast<int32_t>(mel.size() / static_cast<size_t>(mels));
  frames -= frames % 2;
  const int32_t stacked = frames / 2;
  if (stacked < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  if (stride < 1 || stride < frames)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: mel buffer stride (%d) < expected frames (%d)", family, stride,
                            frames);
  const auto width = static_cast<size_t>(2 * mels);
  out.assign(static_cast<size_t>(stacked) * width, 0.0f);
  for (int32_t t = 0; t < stacked; ++t)
    for (int32_t j = 0; j < mels; ++j) {
      const float* row = mel.data() + static_cast<size_t>(j) * static_cast<size_t>(stride);
      out[static_cast<size_t>(t) * width + static_cast<size_t>(j)] = row[2 * t];
      out[static_cast<size_t>(t) * width + static_cast<size_t>(mels + j)] = row[2 * t + 1];
    }
  T = stacked;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
