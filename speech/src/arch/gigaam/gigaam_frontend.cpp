// GigaAM's host log-mel front end: the file's window at the start of each FFT frame, power spectra on
// worker threads, the file's filterbank and a natural logarithm of clamped values.
#include <algorithm>
#include <cmath>

#include "gigaam.h"
#include "run_loops.h"

namespace transcribe {
namespace gigaam {

namespace {

constexpr float kLogFloor = 1e-9f;
constexpr float kLogCeiling = 1e9f;

void tensor_to_host(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr || t->type != GGML_TYPE_F32) return;
  const size_t n = std::min(out.size(), static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
}

}  // namespace

void gigaam_frontend_init(GigaamFrontend& fe, const GigaamHParams& hp, const GigaamWeights& w) {
  fe.n_bins = hp.n_fft / 2 + 1;
  fe.num_mels = hp.num_mels;
  fe.n_fft = hp.n_fft;
  fe.win_length = hp.win_length;
  fe.hop_length = hp.hop_length;
  fe.window.assign(static_cast<size_t>(hp.win_length), 0.0f);
  fe.filterbank.assign(static_cast<size_t>(fe.n_bins) * static_cast<size_t>(fe.num_mels), 0.0f);
  tensor_to_host(w.window, fe.window);
  tensor_to_host(w.mel_filterbank, fe.filterbank);
}

namespace {

// e^(-2πi k / n) for k < n, as (cos, sin) pairs: the twiddles of every level and the angles of the odd
// transforms at the bottom, computed once per call instead of per frame.
std::vector<float> twiddle_table(int32_t n) {
  std::vector<float> t(2 * static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    const double phi = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
    t[2 * static_cast<size_t>(k)] = static_cast<float>(std::cos(phi));
    t[2 * static_cast<size_t>(k) + 1] = static_cast<float>(std::sin(phi));
  }
  return t;
}

// A transform of n points whose angle k / n sits at table[k * stride].
void fft_tabled(float* in, int32_t n, float* out, const float* table, int32_t stride) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  if (n % 2 == 1) {
    for (int32_t k = 0; k < n; ++k) {
      double re = 0.0, im = 0.0;
      int32_t m = 0;  // (k * j) mod n
      for (int32_t j = 0; j < n; ++j) {
        const float* w = table + 2 * static_cast<size_t>(m) * stride;
        re += static_cast<double>(in[j]) * w[0];
        im += static_cast<double>(in[j]) * w[1];
        m += k;
        if (m >= n) m -= n;
      }
      out[2 * k] = static_cast<float>(re);
      out[2 * k + 1] = static_cast<float>(im);
    }
    return;
  }
  const int32_t half = n / 2;
  float* scratch = in + n;
  float* even = out + 2 * n;
  float* odd = out + 3 * n;
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i];
  fft_tabled(scratch, half, even, table, 2 * stride);
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
  fft_tabled(scratch, half, odd, table, 2 * stride);
  for (int32_t k = 0; k < half; ++k) {
    const float* w = table + 2 * static_cast<size_t>(k) * stride;
    const float ore = odd[2 * k], oim = odd[2 * k + 1];
    const float tr = w[0] * ore - w[1] * oim;
    const float ti = w[0] * oim + w[1] * ore;
    out[2 * k] = even[2 * k] + tr;
    out[2 * k + 1] = even[2 * k + 1] + ti;
    out[2 * (k + half)] = even[2 * k] - tr;
    out[2 * (k + half) + 1] = even[2 * k + 1] - ti;
  }
}

}  // namespace

void fft_recursive(float* in, int32_t n, float* out) {
  const std::vector<float> table = twiddle_table(n);
  fft_tabled(in, n, out, table.data(), 1);
}

void run_workers(int32_t n, const std::function<void(int32_t)>& worker) { run_named_workers("gigaam-mel", n, worker); }

transcribe_status gigaam_log_mel(const GigaamFrontend& fe, const float* samples, int64_t n, std::vector<float>& out,
                                 int32_t& n_frames, int32_t n_threads) {
  n_frames = 0;
  if (samples == nullptr || n < fe.win_length || fe.hop_length <= 0 || fe.win_length > fe.n_fft) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int64_t frames = (n - fe.win_length) / fe.hop_length + 1;
  if (frames > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARG;
  n_frames = static_cast<int32_t>(frames);
  const auto bins = static_cast<size_t>(fe.n_bins);
  const auto mels = static_cast<size_t>(fe.num_mels);
  const auto nf = static_cast<size_t>(n_frames);
  out.assign(mels * nf, 0.0f);
  std::vector<float> power(nf * bins, 0.0f);
  const int32_t threads = n_threads > 0 ? n_threads : resolve_thread_count(kDefaultMaxBackendThreads);
  const int32_t workers = std::max(1, std::min(threads, n_frames));
  run_workers(workers, [&](int32_t w) {
    const auto nfft = static_cast<size_t>(fe.n_fft);
    std::vector<float> in(2 * nfft), spec(8 * nfft);
    const std::vector<float> table = twiddle_table(fe.n_fft);
    for (int32_t f = w; f < n_frames; f += workers) {
      std::fill(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(nfft), 0.0f);
      const float* src = samples + static_cast<int64_t>(f) * fe.hop_length;
      for (int32_t i = 0; i < fe.win_length; ++i)
        in[static_cast<size_t>(i)] = src[i] * fe.window[static_cast<size_t>(i)];
      fft_tabled(in.data(), fe.n_fft, spec.data(), table.data(), 1);
      float* row = power.data() + static_cast<size_t>(f) * bins;
      for (size_t k = 0; k < bins; ++k) row[k] = spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1];
    }
  });
  // The filterbank and the log over the same workers, each on one run of frames: a frame's power row stays in
  // cache across all the bands, and the workers' writes meet only at the runs' edges. Each value is summed in the
  // same order as one thread would, so the features do not depend on the thread count.
  const size_t run = (nf + static_cast<size_t>(workers) - 1) / static_cast<size_t>(workers);
  run_workers(workers, [&](int32_t w) {
    const size_t first = static_cast<size_t>(w) * run, last = std::min(nf, first + run);
    for (size_t f = first; f < last; ++f) {
      const float* p = power.data() + f * bins;
      for (size_t m = 0; m < mels; ++m) {
        const float* fb = fe.filterbank.data() + m * bins;
        float acc = 0.0f;
        for (size_t k = 0; k < bins; ++k) acc += fb[k] * p[k];
        out[m * nf + f] = std::log(std::min(std::max(acc, kLogFloor), kLogCeiling));
      }
    }
  });
  return TRANSCRIBE_OK;
}

}  // namespace gigaam
}  // namespace transcribe
