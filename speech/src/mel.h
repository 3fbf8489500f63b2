// The log-mel front end: framing with optional pre-emphasis and centre padding, a window, a power
// spectrum by FFT, a triangular mel filterbank, a logarithm and a normalisation. Deterministic (no dither).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

struct MelFrontendConfig {
  int32_t sample_rate = 16000;
  int32_t num_mels = 128;
  int32_t n_fft = 512;
  int32_t win_length = 400;
  int32_t hop_length = 160;
  float pre_emphasis = 0.97f;
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";
  std::string window = "hann_symmetric";
  std::string normalize = "per_feature";
  float global_log_mel_max = 1.5f;
  std::vector<float> mel_filterbank;  // [num_mels][n_fft/2+1], empty: computed
  float log_clamp_min = 0.0f;
  float top_db = 0.0f;
  std::vector<float> window_samples;  // empty: computed from `window`
  bool ceil_frames = false;
};

struct MelFrontend {
  MelFrontendConfig cfg;
  int32_t n_bins = 0;
  std::vector<double> window;     // n_fft values
  std::vector<float> filterbank;  // [rows][n_bins]
  int32_t rows = 0;
  std::vector<int32_t> row_start;
  std::vector<int32_t> row_end;
  std::vector<float> cos_table;  // only when n_fft is not a power of two
  std::vector<float> sin_table;

  // Features [out_mels][out_frames]; 0, or 1 on any failure (the counts are then left alone).
  transcribe_status compute(const float* samples, int64_t n, std::vector<float>& out, int32_t& out_mels,
                            int32_t& out_frames, int32_t workers = 0, int32_t frames_out = 0) const;
};

// A configuration with the framing a family read from its keys; everything else keeps its default.
MelFrontendConfig mel_frontend_framing(int32_t sample_rate, int32_t num_mels, int32_t n_fft, int32_t win_length,
                                       int32_t hop_length);
// Refuses configurations the front end cannot compute sensibly; logs "%s: mel front end: ..." and gives 4.
transcribe_status mel_frontend_config_check(const MelFrontendConfig& cfg, const char* label);
MelFrontend& mel_frontend_setup(MelFrontend& fe, const MelFrontendConfig& cfg);
void mel_frontend_destroy(MelFrontend& fe);
void mel_frontend_config_destroy(MelFrontendConfig& cfg);

void fft_radix2(double* data, int32_t n);  // n complex values as (re, im) pairs, forward, no scaling

// Samples for a front end that needs at least `at_least` of them: `pcm` itself when it has that many, else
// its `n` samples zero-padded in `storage`. `count` is the number the front end then reads.
inline const float* mel_samples_at_least(const float* pcm, int64_t n, int64_t at_least, std::vector<float>& storage,
                                         int64_t& count) {
  count = n;
  if (n >= at_least) return pcm;
  storage.assign(static_cast<size_t>(at_least), 0.0f);
  std::copy(pcm, pcm + n, storage.begin());
  count = at_least;
  return storage.data();
}

// The configuration from a family's front-end fields named as the shared front end names them (sample_rate,
// num_mels, n_fft, win_length, hop_length, pre_emphasis, f_min, f_max, pad_mode, normalize), with `window`.
template <class Fields>
MelFrontendConfig mel_frontend_config_of(const Fields& f, const std::string& window) {
  MelFrontendConfig cfg = mel_frontend_framing(f.sample_rate, f.num_mels, f.n_fft, f.win_length, f.hop_length);
  cfg.pre_emphasis = f.pre_emphasis;
  cfg.f_min = f.f_min;
  cfg.f_max = f.f_max;
  cfg.pad_mode = f.pad_mode;
  cfg.window = window;
  cfg.normalize = f.normalize;
  return cfg;
}

}  // namespace transcribe
