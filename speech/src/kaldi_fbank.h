// The Kaldi-style log filterbank with low-frame-rate stacking and CMVN: edge-snipped frames, DC removal,
// pre-emphasis, a Hamming window, the power spectrum through triangular mel filters, the natural log; then
// lfr_m consecutive frames stacked every lfr_n frames and a per-dimension shift and scale. Runs on the host;
// the front end is read-only after construction, so several utterances may be computed at once.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"

namespace transcribe {

struct KaldiFbankConfig {
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  int32_t lfr_m = 1;
  int32_t lfr_n = 1;
  int32_t d_input = 0;  // lfr_m * num_mels
  bool upscale_samples = true;
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;
  std::vector<float> cmvn_scale;
};

// The framing and low-frame-rate stacking from a family's hyper-parameters, named as every family with this
// front end names them (num_mels ... d_input, upscale_samples); without CMVN.
template <class Hp>
KaldiFbankConfig kaldi_fbank_config_of(const Hp& hp) {
  KaldiFbankConfig cfg;
  cfg.num_mels = hp.num_mels;
  cfg.sample_rate = hp.sample_rate;
  cfg.win_length = hp.win_length;
  cfg.hop_length = hp.hop_length;
  cfg.lfr_m = hp.lfr_m;
  cfg.lfr_n = hp.lfr_n;
  cfg.d_input = hp.d_input;
  cfg.upscale_samples = hp.upscale_samples != 0;
  cfg.apply_cmvn = false;
  return cfg;
}

struct KaldiFbankFrontend {
  KaldiFbankConfig cfg;
  int32_t n_fft = 0;                  // the smallest power of two >= win_length
  std::vector<float> mel_filterbank;  // num_mels rows of n_fft / 2 + 1
  std::vector<float> window;          // Hamming, win_length
};

// The largest sizes a file may ask of the front end, those of the mel front end: the filterbank (num_mels rows of
// n_fft / 2 + 1) and the FFT buffers are allocated from them at load.
inline constexpr int32_t kKaldiFbankMaxMels = 4096;
inline constexpr int32_t kKaldiFbankMaxWinLength = 65536;
// Status 4 with "<family>: stt.frontend.<key> = %d exceeds %d" for a size past the caps, else 0.
transcribe_status kaldi_fbank_check_sizes(const char* family, int32_t num_mels, int32_t win_length);

KaldiFbankFrontend kaldi_fbank_frontend_init(KaldiFbankConfig cfg);
// Triangles linear in Hz between mel-spaced corners from low_hz to high_hz (<= 0: sample_rate / 2).
std::vector<float> kaldi_mel_filterbank(int32_t sample_rate, int32_t n_fft, int32_t num_mels, float low_hz,
                                        float high_hz);
// T_lfr frames of d_input values, frame-major, into `out`; 0 (and an empty `out`) without samples, with fewer
// than win_length of them, or with a frame count beyond 32 bits.
int32_t kaldi_fbank_lfr_compute(const KaldiFbankFrontend& fe, const float* samples, int64_t n_samples,
                                std::vector<float>& out);

}  // namespace transcribe
