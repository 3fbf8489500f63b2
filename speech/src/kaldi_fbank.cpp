#include "kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core.h"
#include "mel.h"

namespace transcribe {

namespace {

constexpr float kPreEmphasis = 0.97f;
// 1 minus the single-precision 0.97: the first sample's pre-emphasis as Kaldi applies it.
constexpr float kFirstSampleFactor = 0.029999971f;
constexpr float kLogFloor = 1.1920929e-07f;
constexpr float kLowHz = 20.0f;

double mel_of(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz_of(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

}  // namespace

std::vector<float> kaldi_mel_filterbank(int32_t sample_rate, int32_t n_fft, int32_t num_mels, float low_hz,
                                        float high_hz) {
  const int32_t bins = n_fft / 2 + 1;
  std::vector<float> fb(static_cast<size_t>(num_mels) * static_cast<size_t>(bins), 0.0f);
  const double high = high_hz > 0.0f ? static_cast<double>(high_hz) : sample_rate / 2.0;
  const double lo = mel_of(low_hz), hi = mel_of(high);
  const double delta = (hi - lo) / (num_mels + 1);
  const double bin_hz = static_cast<double>(sample_rate) / n_fft;
  for (int32_t i = 0; i < num_mels; ++i) {
    const double left = hz_of(lo + i * delta), center = hz_of(lo + (i + 1) * delta),
                 right = hz_of(lo + (i + 2) * delta);
    for (int32_t j = 0; j < bins; ++j) {
      const double f = j * bin_hz;
      if (!(f > left && f < right)) continue;
      const double w = f <= center ? (f - left) / (center - left) : (right - f) / (right - center);
      fb[static_cast<size_t>(i) * bins + j] = static_cast<float>(std::max(w, 0.0));
    }
  }
  return fb;
}

transcribe_status kaldi_fbank_check_sizes(const char* family, int32_t num_mels, int32_t win_length) {
  if (num_mels > kKaldiFbankMaxMels)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: stt.frontend.num_mels = %d exceeds %d", family, num_mels,
                            kKaldiFbankMaxMels);
  if (win_length > kKaldiFbankMaxWinLength)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: stt.frontend.win_length = %d exceeds %d", family, win_length,
                            kKaldiFbankMaxWinLength);
  return TRANSCRIBE_OK;
}

KaldiFbankFrontend kaldi_fbank_frontend_init(KaldiFbankConfig cfg) {
  KaldiFbankFrontend fe;
  fe.cfg = std::move(cfg);
  fe.n_fft = 1;
  while (fe.n_fft < fe.cfg.win_length) fe.n_fft *= 2;
  fe.mel_filterbank = kaldi_mel_filterbank(fe.cfg.sample_rate, fe.n_fft, fe.cfg.num_mels, kLowHz, 0.0f);
  const int32_t n = fe.cfg.win_length;
  fe.window.assign(static_cast<size_t>(std::max(n, 0)), 1.0f);
  if (n > 1) {
    for (int32_t i = 0; i < n; ++i)
      fe.window[static_cast<size_t>(i)] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / (n - 1)));
  }
  return fe;
}

int32_t kaldi_fbank_lfr_compute(const KaldiFbankFrontend& fe, const float* samples, int64_t n_samples,
                                std::vector<float>& out) {
  out.clear();
  const KaldiFbankConfig& c = fe.cfg;
  if (samples == nullptr || c.win_length <= 0 || c.hop_length <= 0 || n_samples < c.win_length || c.num_mels <= 0 ||
      c.lfr_m <= 0 || c.lfr_n <= 0 || c.d_input < c.lfr_m * c.num_mels) {
    return 0;
  }
  const int64_t steps = (n_samples - c.win_length) / c.hop_length;
  if (steps >= INT32_MAX) return 0;
  const auto n_frames = static_cast<int32_t>(steps + 1);
  const int32_t win = c.win_length, bins = fe.n_fft / 2 + 1, mels = c.num_mels;
  const float gain = c.upscale_samples ? 32768.0f : 1.0f;
  std::vector<double> spec(2 * static_cast<size_t>(fe.n_fft));
  std::vector<float> frame(static_cast<size_t>(win)), power(static_cast<size_t>(bins));
  std::vector<float> feats(static_cast<size_t>(n_frames) * static_cast<size_t>(mels));
  for (int32_t t = 0; t < n_frames; ++t) {
    const float* src = samples + static_cast<int64_t>(t) * c.hop_length;
    double sum = 0.0;
    for (int32_t i = 0; i < win; ++i) {
      frame[static_cast<size_t>(i)] = src[i] * gain;
      sum += frame[static_cast<size_t>(i)];
    }
    const auto mean = static_cast<float>(sum / win);
    for (float& v : frame) v -= mean;
    for (int32_t i = win - 1; i >= 1; --i)
      frame[static_cast<size_t>(i)] -= kPreEmphasis * frame[static_cast<size_t>(i - 1)];
    frame[0] *= kFirstSampleFactor;
    std::fill(spec.begin(), spec.end(), 0.0);
    for (int32_t i = 0; i < win; ++i)
      spec[2 * static_cast<size_t>(i)] = frame[static_cast<size_t>(i)] * fe.window[static_cast<size_t>(i)];
    fft_radix2(spec.data(), fe.n_fft);
    for (int32_t j = 0; j < bins; ++j) {
      const double re = spec[2 * static_cast<size_t>(j)], im = spec[2 * static_cast<size_t>(j) + 1];
      power[static_cast<size_t>(j)] = static_cast<float>(re * re + im * im);
    }
    float* row = feats.data() + static_cast<size_t>(t) * mels;
    for (int32_t m = 0; m < mels; ++m) {
      const float* w = fe.mel_filterbank.data() + static_cast<size_t>(m) * bins;
      float e = 0.0f;
      for (int32_t j = 0; j < bins; ++j) e += w[j] * power[static_cast<size_t>(j)];
      row[m] = std::log(std::max(e, kLogFloor));
    }
  }
  const int32_t t_lfr = (n_frames - 1 + c.lfr_n) / c.lfr_n;
  const int32_t pad = (c.lfr_m - 1) / 2;
  out.assign(static_cast<size_t>(t_lfr) * static_cast<size_t>(c.d_input), 0.0f);
  for (int32_t m = 0; m < t_lfr; ++m) {
    float* dst = out.data() + static_cast<size_t>(m) * c.d_input;
    for (int32_t o = 0; o < c.lfr_m; ++o) {
      const int32_t f = std::clamp(c.lfr_n * m + o - pad, 0, n_frames - 1);
      std::copy_n(feats.data() + static_cast<size_t>(f) * mels, mels, dst + static_cast<size_t>(o) * mels);
    }
  }
  if (c.apply_cmvn && c.d_input > 0 && c.cmvn_shift.size() >= static_cast<size_t>(c.d_input) &&
      c.cmvn_scale.size() >= static_cast<size_t>(c.d_input)) {
    for (int32_t m = 0; m < t_lfr; ++m) {
      float* v = out.data() + static_cast<size_t>(m) * c.d_input;
      for (int32_t k = 0; k < c.d_input; ++k)
        v[k] = (v[k] + c.cmvn_shift[static_cast<size_t>(k)]) * c.cmvn_scale[static_cast<size_t>(k)];
    }
  }
  return t_lfr;
}

}  // namespace transcribe
