// Cutting long audio into speech segments at pauses: scan blocks, speech intervals from the VAD head's
// probabilities, pauses between them, and the segment plan.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "parakeet.h"

namespace transcribe {
namespace parakeet {

namespace {

// Seconds keys are float32 in the file; "%.6g" and back gives 0.3 instead of 0.30000001192092896.
double six_digits(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
  return std::strtod(text, nullptr);
}

int64_t round_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

int64_t min_tail(const LongformConfig& cfg) {
  const double r = cfg.sample_rate;
  return std::max<int64_t>({4, round_even(r * cfg.short_seconds), round_even(r * cfg.tail_seconds)});
}

bool some_speech_before(const std::vector<Interval>& v, double t) {
  for (const Interval& i : v) {
    if (i.end > 0.0 && i.start < t) return true;
  }
  return false;
}

}  // namespace

LongformConfig longform_config(const Hparams& hp) {
  LongformConfig c;
  c.sample_rate = hp.sample_rate;
  c.frame_seconds =
      hp.sample_rate > 0 ? static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor : 0.0;
  c.speech_threshold = hp.vad_speech_threshold;
  c.min_speech_seconds = six_digits(hp.vad_min_speech_seconds);
  c.min_gap_seconds = six_digits(hp.vad_min_gap_seconds);
  c.max_segment_seconds = six_digits(hp.max_segment_seconds);
  c.min_segment_seconds = six_digits(hp.min_segment_seconds);
  c.min_pause_seconds = six_digits(hp.min_pause_seconds);
  c.scan_block_seconds = six_digits(hp.scan_block_seconds);
  return c;
}

std::string longform_progress_problem(const LongformConfig& cfg) {
  char text[160];
  const int64_t block = round_even(cfg.sample_rate * cfg.scan_block_seconds);
  const int64_t tail = min_tail(cfg);
  if (block <= tail) {
    std::snprintf(text, sizeof text, "scan block of %lld samples is not longer than the minimum tail of %lld",
                  static_cast<long long>(block), static_cast<long long>(tail));
    return text;
  }
  const int64_t min_cut = round_even(cfg.sample_rate * cfg.min_segment_seconds);
  if (min_cut < 1) {
    std::snprintf(text, sizeof text, "minimum segment of %g s is shorter than one sample", cfg.min_segment_seconds);
    return text;
  }
  return {};
}

bool fits_one_segment(int64_t n, const LongformConfig& cfg) {
  return n <= round_even(static_cast<double>(cfg.sample_rate) * cfg.max_segment_seconds);
}

void scan_blocks(int64_t n, const LongformConfig& cfg, std::vector<int64_t>& blocks) {
  blocks.clear();
  const int64_t b = round_even(cfg.sample_rate * cfg.scan_block_seconds);
  const int64_t m = min_tail(cfg);
  if (b <= m) return;  // refused at load: such a plan would not advance
  int64_t r = n;
  while (r > 0) {
    const int64_t blk = r <= b ? r : std::min(b, r - m);
    blocks.push_back(blk);
    r -= blk;
  }
}

std::vector<Interval> speech_intervals(const float* probs, int64_t n, const LongformConfig& cfg) {
  std::vector<Interval> merged;
  if (n < 0) return merged;
  int64_t run = -1;
  for (int64_t i = 0; i <= n; ++i) {
    const bool speech = i < n && probs[i] >= cfg.speech_threshold;
    if (speech && run < 0) run = i;
    if (!speech && run >= 0) {
      const Interval iv{static_cast<double>(run) * cfg.frame_seconds, static_cast<double>(i) * cfg.frame_seconds};
      if (!merged.empty() && iv.start - merged.back().end < cfg.min_gap_seconds) {
        merged.back().end = iv.end;
      } else {
        merged.push_back(iv);
      }
      run = -1;
    }
  }
  std::vector<Interval> kept;
  for (const Interval& iv : merged) {
    if (iv.end - iv.start >= cfg.min_speech_seconds) kept.push_back(iv);
  }
  return kept;
}

std::vector<Interval> find_pauses(std::vector<Interval> speech, double duration, const LongformConfig& cfg) {
  std::sort(speech.begin(), speech.end(), [](const Interval& a, const Interval& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  std::vector<Interval> pauses;
  double c = 0.0;
  const double need = cfg.min_pause_seconds - 0.000001;
  for (const Interval& iv : speech) {
    if (iv.start - c >= need) pauses.push_back({c, iv.start});
    c = std::max(c, iv.end);
  }
  if (duration - c >= need) pauses.push_back({c, duration});
  return pauses;
}

transcribe_status longform_segments(int64_t n, const LongformConfig& cfg, ScanFn scan, void* user,
                                    std::vector<Segment>& out) {
  out.clear();
  if (n <= 0) return TRANSCRIBE_OK;
  const double r = cfg.sample_rate;
  const int64_t s_max = round_even(r * cfg.max_segment_seconds);
  if (n <= s_max) {
    out.push_back({0, n});
    return TRANSCRIBE_OK;
  }
  std::vector<int64_t> blocks;
  scan_blocks(n, cfg, blocks);
  int64_t s = 0, q = 0, o = 0, cuts = 0;
  std::vector<Interval> pending, found;
  for (int64_t b : blocks) {
    found.clear();
    if (transcribe_status st = scan(user, o, b, found); st != TRANSCRIBE_OK) return st;
    const double shift = static_cast<double>(q) / r;
    for (const Interval& iv : found) pending.push_back({iv.start + shift, iv.end + shift});
    q += b;
    o += b;
    while (q > s_max) {
      const std::vector<Interval> pauses = find_pauses(pending, static_cast<double>(q) / r, cfg);
      const Interval* chosen = nullptr;
      for (const Interval& p : pauses) {
        if (p.start >= cfg.min_segment_seconds && p.end <= cfg.max_segment_seconds) chosen = &p;
      }
      if (chosen == nullptr) {
        for (const Interval& p : pauses) {
          const double mid = (p.start + p.end) / 2.0;
          if (mid >= cfg.min_segment_seconds && mid <= cfg.max_segment_seconds) chosen = &p;
        }
      }
      const double c = chosen != nullptr ? (chosen->start + chosen->end) / 2.0 : cfg.max_segment_seconds;
      // At least one sample per cut, so the plan always advances.
      const int64_t k = std::max<int64_t>(1, round_even(c * r));
      const double t = static_cast<double>(k) / r;
      if (some_speech_before(pending, t)) out.push_back({s, k});
      std::vector<Interval> rest;
      for (const Interval& iv : pending) {
        if (iv.end > t) rest.push_back({std::max(iv.start - t, 0.0), iv.end - t});
      }
      pending.swap(rest);
      s += k;
      q -= k;
      ++cuts;
    }
  }
  if (cuts == 0) {
    out.push_back({s, q});
  } else if (q >= cfg.min_block_samples && some_speech_before(pending, static_cast<double>(q) / r)) {
    out.push_back({s, q});
  }
  return TRANSCRIBE_OK;
}

}  // namespace parakeet
}  // namespace transcribe
