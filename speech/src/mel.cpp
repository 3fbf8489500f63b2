#include "mel.h"

#include <cmath>
#include <cstring>

#include "core.h"
#include "gguf_keys.h"
#include "run_loops.h"

namespace transcribe {
namespace {

constexpr double kTwoPi = 6.283185307179586;

bool power_of_two(int32_t n) { return n >= 1 && (n & (n - 1)) == 0; }

double hz_to_mel(double f) {
  const double f_sp = 200.0 / 3.0;
  const double L = 1000.0 / f_sp;
  const double s = std::log(6.4) / 27.0;
  return f < 1000.0 ? f / f_sp : L + std::log(f / 1000.0) / s;
}

double mel_to_hz(double m) {
  const double f_sp = 200.0 / 3.0;
  const double L = 1000.0 / f_sp;
  const double s = std::log(6.4) / 27.0;
  return m < L ? m * f_sp : 1000.0 * std::exp((m - L) * s);
}

// Mixed-radix transform over the float tables (N not a power of two).
void fft_recursive(const MelFrontend& fe, float* in, int32_t N, float* out) {
  const int32_t T = fe.cfg.n_fft;
  if (N == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  const int32_t sN = T / N;
  if (N % 2 == 1) {
    for (int32_t k = 0; k < N; ++k) {
      float re = 0.0f;
      float im = 0.0f;
      for (int32_t m = 0; m < N; ++m) {
        const int64_t idx = (static_cast<int64_t>(k) * m * sN) % T;
        re += in[m] * fe.cos_table[static_cast<size_t>(idx)];
        im -= in[m] * fe.sin_table[static_cast<size_t>(idx)];
      }
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
    return;
  }
  const int32_t half = N / 2;
  float* scratch = in + N;
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i];
  fft_recursive(fe, scratch, half, out + 2 * N);
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
  fft_recursive(fe, scratch, half, out + 3 * N);
  const float* E = out + 2 * N;
  const float* O = out + 3 * N;
  for (int32_t k = 0; k < half; ++k) {
    const float c = fe.cos_table[static_cast<size_t>(k * sN)];
    const float d = fe.sin_table[static_cast<size_t>(k * sN)];
    const float ore = O[2 * k] * c + O[2 * k + 1] * d;
    const float oim = O[2 * k + 1] * c - O[2 * k] * d;
    out[2 * k] = E[2 * k] + ore;
    out[2 * k + 1] = E[2 * k + 1] + oim;
    out[2 * (k + half)] = E[2 * k] - ore;
    out[2 * (k + half) + 1] = E[2 * k + 1] - oim;
  }
}

constexpr int32_t kMaxMels = 4096;

}  // namespace

void fft_radix2(double* x, int32_t n) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  for (int32_t i = 1, r = 0; i < n; ++i) {
    int32_t bit = n >> 1;
    for (; r & bit; bit >>= 1) r ^= bit;
    r ^= bit;
    if (i < r) {
      std::swap(x[2 * i], x[2 * r]);
      std::swap(x[2 * i + 1], x[2 * r + 1]);
    }
  }
  for (int32_t len = 2; len <= n; len <<= 1) {
    const double ang = -kTwoPi / len;
    const double wr = std::cos(ang);
    const double wi = std::sin(ang);
    for (int32_t i = 0; i < n; i += len) {
      double tr = 1.0;
      double ti = 0.0;
      for (int32_t k = 0; k < len / 2; ++k) {
        double* a = &x[2 * (i + k)];
        double* b = &x[2 * (i + k + len / 2)];
        const double br = b[0] * tr - b[1] * ti;
        const double bi = b[0] * ti + b[1] * tr;
        b[0] = a[0] - br;
        b[1] = a[1] - bi;
        a[0] += br;
        a[1] += bi;
        const double nr = tr * wr - ti * wi;
        ti = tr * wi + ti * wr;
        tr = nr;
      }
    }
  }
}

MelFrontendConfig mel_frontend_framing(int32_t sample_rate, int32_t num_mels, int32_t n_fft, int32_t win_length,
                                       int32_t hop_length) {
  MelFrontendConfig cfg;
  cfg.sample_rate = sample_rate;
  cfg.num_mels = num_mels;
  cfg.n_fft = n_fft;
  cfg.win_length = win_length;
  cfg.hop_length = hop_length;
  return cfg;
}

transcribe_status mel_frontend_config_check(const MelFrontendConfig& cfg, const char* label) {
  const char* reason = nullptr;
  const bool computed_window = cfg.window_samples.empty();
  const bool symmetric = cfg.window != "hamming_periodic" && cfg.window != "hann_periodic";
  if (cfg.n_fft < 2 || cfg.n_fft > 65536)
    reason = "n_fft must be in 2..65536";
  else if (cfg.win_length < 1 || cfg.win_length > cfg.n_fft)
    reason = "win_length must be in 1..n_fft";
  else if (cfg.hop_length < 1)
    reason = "hop_length must be positive";
  else if (cfg.num_mels < 1)
    reason = "num_mels must be positive";
  // A file's mel count sizes the filterbank, the band tables and every run's features: a hostile one would
  // ask for gigabytes before any tensor is read. Real models use 64 to 128 bands.
  else if (cfg.num_mels > kMaxMels)
    reason = "num_mels must be at most 4096";
  else if (computed_window && symmetric && cfg.win_length < 2)
    reason = "a symmetric window needs win_length >= 2";
  else if (!cfg.mel_filterbank.empty() &&
           cfg.mel_filterbank.size() != static_cast<size_t>(cfg.num_mels) * static_cast<size_t>(cfg.n_fft / 2 + 1)) {
    reason = "the filterbank must hold num_mels x (n_fft/2+1) values";
  } else if (cfg.mel_filterbank.empty() && (cfg.sample_rate < 1 || !(cfg.f_min >= 0.0f) || !(cfg.f_max > cfg.f_min))) {
    reason = "a computed filterbank needs a positive sample rate and 0 <= f_min < f_max";
  } else if (!std::isfinite(cfg.pre_emphasis) || !std::isfinite(cfg.log_clamp_min) || !std::isfinite(cfg.top_db) ||
             !std::isfinite(cfg.global_log_mel_max)) {
    reason = "front-end values must be finite";
  }
  if (reason == nullptr) return TRANSCRIBE_OK;
  log_printf(kLogError, "%s: mel front end: %s", label, reason);
  return TRANSCRIBE_ERR_GGUF;
}

MelFrontend& mel_frontend_setup(MelFrontend& fe, const MelFrontendConfig& cfg) {
  fe.cfg = cfg;
  const int32_t N = cfg.n_fft;
  const int32_t W = cfg.win_length;
  fe.n_bins = N / 2 + 1;
  fe.window.assign(static_cast<size_t>(N > 0 ? N : 0), 0.0);
  if (cfg.window_samples.empty()) {
    const int32_t o = (N - W) / 2;
    for (int32_t i = 0; i < W && o + i < N; ++i) {
      double w;
      if (cfg.window == "hamming_periodic")
        w = 0.54 - 0.46 * std::cos(kTwoPi * i / W);
      else if (cfg.window == "hann_periodic")
        w = 0.5 - 0.5 * std::cos(kTwoPi * i / W);
      else
        w = W > 1 ? 0.5 - 0.5 * std::cos(kTwoPi * i / (W - 1)) : 1.0;
      if (o + i >= 0) fe.window[static_cast<size_t>(o + i)] = w;
    }
  } else {
    const int32_t o = cfg.pad_mode == "none" ? 0 : (N - W) / 2;
    const int32_t count = std::min<int32_t>(W, static_cast<int32_t>(cfg.window_samples.size()));
    for (int32_t i = 0; i < count; ++i) {
      if (o + i >= 0 && o + i < N) fe.window[static_cast<size_t>(o + i)] = cfg.window_samples[static_cast<size_t>(i)];
    }
  }
  if (!cfg.mel_filterbank.empty()) {
    fe.filterbank = cfg.mel_filterbank;
  } else {
    const int32_t M = cfg.num_mels;
    std::vector<double> freq(static_cast<size_t>(fe.n_bins));
    for (int32_t j = 0; j < fe.n_bins; ++j) freq[static_cast<size_t>(j)] = static_cast<double>(j) * cfg.sample_rate / N;
    const double m0 = hz_to_mel(cfg.f_min);
    const double m1 = hz_to_mel(cfg.f_max);
    std::vector<double> h(static_cast<size_t>(M + 2));
    for (int32_t i = 0; i < M + 2; ++i) h[static_cast<size_t>(i)] = mel_to_hz(m0 + (m1 - m0) * i / (M + 1));
    fe.filterbank.assign(static_cast<size_t>(M) * fe.n_bins, 0.0f);
    for (int32_t i = 0; i < M; ++i) {
      const double a = h[static_cast<size_t>(i)], b = h[static_cast<size_t>(i + 1)], c = h[static_cast<size_t>(i + 2)];
      for (int32_t j = 0; j < fe.n_bins; ++j) {
        const double f = freq[static_cast<size_t>(j)];
        const double w = std::max(0.0, std::min((f - a) / (b - a), (c - f) / (c - b))) * 2.0 / (c - a);
        fe.filterbank[static_cast<size_t>(i) * fe.n_bins + j] = static_cast<float>(w);
      }
    }
  }
  fe.rows = fe.n_bins >= 1 ? static_cast<int32_t>(fe.filterbank.size() / static_cast<size_t>(fe.n_bins)) : 0;
  fe.row_start.assign(static_cast<size_t>(fe.rows), 0);
  fe.row_end.assign(static_cast<size_t>(fe.rows), 0);
  for (int32_t i = 0; i < fe.rows; ++i) {
    int32_t first = -1, last = -1;
    for (int32_t j = 0; j < fe.n_bins; ++j) {
      if (fe.filterbank[static_cast<size_t>(i) * fe.n_bins + j] != 0.0f) {
        if (first < 0) first = j;
        last = j;
      }
    }
    if (first >= 0) {
      fe.row_start[static_cast<size_t>(i)] = (first / 4) * 4;
      fe.row_end[static_cast<size_t>(i)] = last + 1;
    }
  }
  fe.cos_table.clear();
  fe.sin_table.clear();
  if (!power_of_two(N) && N > 0) {
    fe.cos_table.resize(static_cast<size_t>(N));
    fe.sin_table.resize(static_cast<size_t>(N));
    for (int32_t j = 0; j < N; ++j) {
      fe.cos_table[static_cast<size_t>(j)] = static_cast<float>(std::cos(kTwoPi * j / N));
      fe.sin_table[static_cast<size_t>(j)] = static_cast<float>(std::sin(kTwoPi * j / N));
    }
  }
  return fe;
}

void mel_frontend_destroy(MelFrontend& fe) { fe = MelFrontend{}; }
void mel_frontend_config_destroy(MelFrontendConfig& cfg) { cfg = MelFrontendConfig{}; }

transcribe_status MelFrontend::compute(const float* x, int64_t n, std::vector<float>& out, int32_t& out_mels,
                                       int32_t& out_frames, int32_t workers, int32_t frames_out) const {
  if (x == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  const int32_t N = cfg.n_fft, H = cfg.hop_length, W = cfg.win_length, P = N / 2;
  if (N < 1 || H < 1 || n_bins < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  const bool none = cfg.pad_mode == "none";
  const bool constant = cfg.pad_mode == "constant";
  const bool reflect = !none && !constant;
  const uint64_t un = static_cast<uint64_t>(n);
  uint64_t F64;
  if (none)
    F64 = un < static_cast<uint64_t>(W) ? 0 : (un - W) / H + 1;
  else
    F64 = cfg.ceil_frames ? (un - 1 + H) / H : un / H + 1;
  if (none ? F64 < 1 : F64 < 2) return TRANSCRIBE_ERR_INVALID_ARG;
  if (reflect && n < P + 1) return TRANSCRIBE_ERR_INVALID_ARG;
  if (none && n < W) return TRANSCRIBE_ERR_INVALID_ARG;
  if (F64 > 0x7FFFFFFFull) return TRANSCRIBE_ERR_INVALID_ARG;
  const int32_t F = static_cast<int32_t>(F64);
  const bool radix2 = power_of_two(N);
  const std::string& norm = cfg.normalize;
  int32_t C = F;
  if (norm == "per_utterance" || norm == "global") {
    C = frames_out > 0 ? frames_out : F - 1;
    if (C < 1 || C > F) return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const bool per_feature = norm != "none" && norm != "per_utterance" && norm != "global" && norm != "sentence_mean";
  const int32_t K = (per_feature && constant) ? F - 1 : F;
  // The unbiased variance needs two columns; one column would yield NaN features.
  if (per_feature && K < 2) return TRANSCRIBE_ERR_INVALID_ARG;

  // Pre-emphasis and padding. The buffer reaches one frame past the last frame start so that an odd
  // n_fft (whose last frame may end one sample past the padded signal) reads a zero there.
  const int64_t front = none ? 0 : P;
  const int64_t back = none ? (N - W) : P;
  const int64_t needed = static_cast<int64_t>(F - 1) * H + N;
  const int64_t total = std::max<int64_t>(front + n + back, needed);
  std::vector<double> padded(static_cast<size_t>(total), 0.0);
  double* y = padded.data() + front;
  const double pe = cfg.pre_emphasis;
  if (pe != 0.0) {
    y[0] = x[0];
    if (radix2) {
      for (int64_t i = 1; i < n; ++i) y[i] = static_cast<double>(x[i]) - pe * static_cast<double>(x[i - 1]);
    } else {
      const float pef = static_cast<float>(pe);
      for (int64_t i = 1; i < n; ++i) y[i] = static_cast<double>(x[i] - pef * x[i - 1]);
    }
  } else {
    for (int64_t i = 0; i < n; ++i) y[i] = x[i];
  }
  if (reflect) {
    for (int32_t i = 0; i < P; ++i) padded[static_cast<size_t>(i)] = y[P - i];
    for (int32_t j = 0; j < P; ++j) y[n + j] = y[n - 2 - j];
  }

  int32_t T = workers > 0 ? workers : resolve_thread_count(8);
  if (T > F) T = F;
  if (F < 2) T = 1;
  if (T < 1) T = 1;

  std::vector<float> logmel(static_cast<size_t>(rows) * static_cast<size_t>(F), 0.0f);
  const bool sentence = norm == "sentence_mean";
  const bool log10_norm = norm == "per_utterance" || norm == "global";
  const float floor_1e10 = 1e-10f;
  auto log_value = [&](double s, bool table_path) -> float {
    if (sentence)
      return static_cast<float>(
          10.0 * std::log10(std::max(cfg.log_clamp_min > 0 ? (double)cfg.log_clamp_min : (double)floor_1e10, s)));
    if (log10_norm) return static_cast<float>(std::log10(std::max(1e-10, s)));
    if (!table_path && cfg.log_clamp_min > 0)
      return static_cast<float>(std::log(std::max((double)cfg.log_clamp_min, s)));
    return static_cast<float>(std::log(s + 5.9604644775390625e-08));
  };
  auto project = [&](const float* power, int32_t f, bool table_path) {
    for (int32_t i = 0; i < rows; ++i) {
      double s = 0.0;
      const float* w = &filterbank[static_cast<size_t>(i) * n_bins];
      for (int32_t k = row_start[static_cast<size_t>(i)]; k < row_end[static_cast<size_t>(i)]; ++k) {
        s += static_cast<double>(w[k]) * static_cast<double>(power[k]);
      }
      logmel[static_cast<size_t>(i) * F + f] = log_value(s, table_path);
    }
  };

  std::vector<float> power_matrix;
  if (radix2) power_matrix.assign(static_cast<size_t>(F) * n_bins, 0.0f);
  auto worker = [&](int32_t k) {
    if (radix2) {
      std::vector<double> buf(static_cast<size_t>(2 * N));
      for (int32_t f = k; f < F; f += T) {
        const double* frame = padded.data() + static_cast<size_t>(f) * H;
        for (int32_t i = 0; i < N; ++i) {
          buf[static_cast<size_t>(2 * i)] = frame[i] * window[static_cast<size_t>(i)];
          buf[static_cast<size_t>(2 * i + 1)] = 0.0;
        }
        fft_radix2(buf.data(), N);
        float* pw = &power_matrix[static_cast<size_t>(f) * n_bins];
        for (int32_t b = 0; b < n_bins; ++b) {
          const double re = buf[static_cast<size_t>(2 * b)], im = buf[static_cast<size_t>(2 * b + 1)];
          pw[b] = static_cast<float>(re * re + im * im);
        }
      }
    } else {
      std::vector<float> in(static_cast<size_t>(2 * N)), spec(static_cast<size_t>(8 * N)),
          pw(static_cast<size_t>(n_bins));
      for (int32_t f = k; f < F; f += T) {
        const double* frame = padded.data() + static_cast<size_t>(f) * H;
        for (int32_t i = 0; i < N; ++i) {
          in[static_cast<size_t>(i)] =
              static_cast<float>(frame[i]) * static_cast<float>(window[static_cast<size_t>(i)]);
        }
        fft_recursive(*this, in.data(), N, spec.data());
        for (int32_t b = 0; b < n_bins; ++b) {
          const float re = spec[static_cast<size_t>(2 * b)], im = spec[static_cast<size_t>(2 * b + 1)];
          pw[static_cast<size_t>(b)] = re * re + im * im;
        }
        project(pw.data(), f, true);
      }
    }
  };
  run_named_workers("mel", T, worker);
  if (radix2) {
    for (int32_t f = 0; f < F; ++f) project(&power_matrix[static_cast<size_t>(f) * n_bins], f, false);
  }

  if (norm == "none") {
    if (!none) {
      for (int64_t f = n / H; f < F; ++f) {
        for (int32_t i = 0; i < rows; ++i) logmel[static_cast<size_t>(i) * F + static_cast<size_t>(f)] = 0.0f;
      }
    }
    out = std::move(logmel);
    out_frames = F;
  } else if (log10_norm) {
    double mx = -INFINITY;
    if (norm == "global") {
      mx = cfg.global_log_mel_max;
    } else {
      for (int32_t i = 0; i < rows; ++i) {
        for (int32_t f = 0; f < C; ++f) mx = std::max(mx, static_cast<double>(logmel[static_cast<size_t>(i) * F + f]));
      }
    }
    out.assign(static_cast<size_t>(rows) * C, 0.0f);
    for (int32_t i = 0; i < rows; ++i) {
      for (int32_t f = 0; f < C; ++f) {
        const double v = logmel[static_cast<size_t>(i) * F + f];
        out[static_cast<size_t>(i) * C + f] = static_cast<float>((std::max(v, mx - 8.0) + 4.0) / 4.0);
      }
    }
    out_frames = C;
  } else if (sentence) {
    if (cfg.top_db > 0) {
      float mx = -INFINITY;
      for (float v : logmel) mx = std::max(mx, v);
      const float lo = mx - cfg.top_db;
      for (float& v : logmel) v = std::max(v, lo);
    }
    for (int32_t i = 0; i < rows; ++i) {
      float sum = 0.0f;
      for (int32_t f = 0; f < F; ++f) sum += logmel[static_cast<size_t>(i) * F + f];
      const float mean = sum / static_cast<float>(F);
      for (int32_t f = 0; f < F; ++f) logmel[static_cast<size_t>(i) * F + f] -= mean;
    }
    out = std::move(logmel);
    out_frames = F;
  } else {
    const double eps = static_cast<double>(1e-5f);
    for (int32_t i = 0; i < rows; ++i) {
      float* row = &logmel[static_cast<size_t>(i) * F];
      double mean = 0.0;
      for (int32_t f = 0; f < K; ++f) mean += row[f];
      mean /= K;
      double var = 0.0;
      for (int32_t f = 0; f < K; ++f) var += (row[f] - mean) * (row[f] - mean);
      var /= (K - 1);
      const double sd = std::sqrt(var);
      for (int32_t f = 0; f < K; ++f) row[f] = static_cast<float>((row[f] - mean) / (sd + eps));
      if (constant) row[K] = 0.0f;
    }
    out = std::move(logmel);
    out_frames = F;
  }
  out_mels = rows;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
