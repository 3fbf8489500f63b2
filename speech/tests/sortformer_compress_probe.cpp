// Runs the speaker-cache compression on cases read from standard input and prints every intermediate result,
// so a script written apart from this code can recompute them. Test-only.
//
// Input: a case count, then per case the line
//   T S spkcache_len silence_frames_per_speaker score_floor recent_boost strong_ratio weak_ratio positive_ratio
// followed by T × S predictions (frame-major). Output, per case: the counts, the raw scores, the scores after
// disabling, the scores after the recency and top-k boosts, and the compressed cache (each slot's frame, -1 when
// disabled, and its prediction row).
#include <cstdio>
#include <iostream>
#include <vector>

#include "arch/sortformer/sortformer.h"

namespace sf = transcribe::sortformer;

namespace {

void print_row(const char* tag, const std::vector<float>& v) {
  std::printf("%s", tag);
  for (float x : v) std::printf(" %.9g", static_cast<double>(x));
  std::printf("\n");
}

}  // namespace

int main() {
  int cases = 0;
  if (!(std::cin >> cases) || cases < 0) return 2;
  for (int n = 0; n < cases; ++n) {
    int32_t T = 0, S = 0;
    sf::SortformerStreamConfig cfg;
    if (!(std::cin >> T >> S >> cfg.spkcache_len >> cfg.silence_frames_per_speaker >> cfg.score_floor >>
          cfg.recent_boost >> cfg.strong_boost_ratio >> cfg.weak_boost_ratio >> cfg.positive_ratio) ||
        T < 1 || S < 1 || cfg.spkcache_len < 1) {
      return 2;
    }
    std::vector<float> preds(static_cast<size_t>(T) * S);
    for (float& p : preds) {
      if (!(std::cin >> p)) return 2;
    }
    const sf::SortformerCompressionCounts counts = sf::sortformer_compression_counts(cfg, S);
    std::printf("counts %d %d %d %d\n", counts.quota, counts.strong, counts.weak, counts.positive);

    std::vector<float> scores;
    sf::sortformer_spkcache_scores(preds.data(), T, S, cfg.score_floor, scores);
    print_row("scores", scores);
    sf::sortformer_disable_low_scores(preds.data(), scores.data(), T, S, counts.positive);
    print_row("disabled", scores);
    if (cfg.recent_boost > 0.0f && T > cfg.spkcache_len) {
      for (size_t i = static_cast<size_t>(cfg.spkcache_len) * S; i < scores.size(); ++i) scores[i] += cfg.recent_boost;
    }
    sf::sortformer_boost_topk(scores.data(), T, S, counts.strong, 2.0f);
    sf::sortformer_boost_topk(scores.data(), T, S, counts.weak, 1.0f);
    print_row("boosted", scores);

    // One embedding column holding the frame number shows which frame each slot gathered.
    constexpr int32_t E = 1;
    sf::SortformerStreamState st;
    st.spkcache_frames = T;
    st.spkcache_preds = preds;
    st.spkcache_embs.resize(static_cast<size_t>(T));
    for (int32_t f = 0; f < T; ++f) st.spkcache_embs[static_cast<size_t>(f)] = static_cast<float>(f);
    st.silence_mean.assign(E, -1.0f);
    sf::sortformer_select_spkcache(st, cfg, S, E);
    print_row("frames", st.spkcache_embs);
    print_row("preds", st.spkcache_preds);
  }
  return 0;
}
