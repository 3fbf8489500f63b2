#include "stitcher.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "stt_text.h"

namespace vory::stt {

namespace {

// A new line starts after a pause of this length between words.
constexpr std::int64_t kLinePauseMs = 600;
// Two words in the overlap may be the same word heard twice when their starts are this close.
constexpr std::int64_t kAnchorSlackMs = 300;
// Repeated runs longer than this are not looked for.
constexpr std::size_t kMaxOverlapWords = 12;

bool ends_sentence(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

std::string join(const std::vector<std::string>& pieces, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += pieces[i];
  }
  return out;
}

std::int64_t ms_of(std::uint64_t samples, std::uint64_t per_second) {
  return static_cast<std::int64_t>(samples * 1000 / per_second);
}

}  // namespace

std::vector<std::string> fold_words(std::string_view text) {
  std::vector<std::string> pieces = split_white_space(text);
  for (std::string& p : pieces) p = text_fold_alnum_lower(p);
  return pieces;
}

std::size_t overlap_word_count(const std::vector<std::string>& previous, const std::vector<std::string>& next) {
  const std::size_t most = std::min({kMaxOverlapWords, previous.size(), next.size()});
  for (std::size_t k = most; k >= 2; --k) {
    if (std::equal(previous.end() - static_cast<std::ptrdiff_t>(k), previous.end(), next.begin())) return k;
  }
  return 0;
}

std::vector<TimedText> TranscriptStitcher::flush(std::optional<std::int64_t> cutoff_ms, bool final) {
  const std::int64_t cutoff = cutoff_ms.value_or(std::numeric_limits<std::int64_t>::max());
  // Groups as index ranges into pending_, each with its latest end.
  struct Group {
    std::size_t begin, end;
    std::int64_t latest_end;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const TimedText& w = pending_[i];
    if (!groups.empty()) {
      Group& g = groups.back();
      const bool split = ends_sentence(pending_[g.end - 1].text) || w.start_ms - g.latest_end >= kLinePauseMs;
      if (!split) {
        g.end = i + 1;
        g.latest_end = std::max(g.latest_end, w.end_ms);
        continue;
      }
    }
    groups.push_back({i, i + 1, w.end_ms});
  }

  std::size_t complete = groups.size();
  if (!final) {
    complete = 0;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      const Group& g = groups[gi];
      bool open = false;
      for (std::size_t i = g.begin; i < g.end; ++i) open = open || pending_[i].start_ms >= cutoff;
      if (open) break;
      if (!ends_sentence(pending_[g.end - 1].text)) {
        if (gi + 1 >= groups.size() || pending_[groups[gi + 1].begin].start_ms >= cutoff) break;
      }
      complete = gi + 1;
    }
  }

  std::vector<TimedText> lines;
  for (std::size_t gi = 0; gi < complete; ++gi) {
    const Group& g = groups[gi];
    TimedText line;
    for (std::size_t i = g.begin; i < g.end; ++i) {
      if (!line.text.empty()) line.text += ' ';
      line.text += pending_[i].text;
    }
    line.start_ms = std::max<std::int64_t>(pending_[g.begin].start_ms, 0);
    line.end_ms = std::max<std::int64_t>(g.latest_end, 0);
    last_text_ = line.text;
    lines.push_back(std::move(line));
  }
  const std::size_t used = complete == 0 ? 0 : groups[complete - 1].end;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return lines;
}

std::vector<TimedText> TranscriptStitcher::add_chunk(const ChunkFigures& chunk, const std::vector<EngineWord>& words,
                                                     std::string_view text) {
  const std::int64_t s = ms_of(chunk.start, 16000);
  const std::int64_t d = ms_of(chunk.samples, 16000);
  const std::int64_t o = ms_of(chunk.lead_overlap, 16000);
  const std::int64_t m = s + ms_of(chunk.lead_overlap, 32000);
  const std::int64_t cutoff = s + d - ms_of(chunk.trail_overlap, 32000);

  const std::string trimmed = trim_white_space(text);
  if (words.empty() && !trimmed.empty()) {
    std::vector<TimedText> lines = flush(std::nullopt, true);
    std::string t = trimmed;
    if (o > 0) {
      std::vector<std::string> pieces = split_white_space(t);
      std::vector<std::string> folded;
      folded.reserve(pieces.size());
      for (const std::string& p : pieces) folded.push_back(text_fold_alnum_lower(p));
      const std::size_t k = overlap_word_count(fold_words(last_text_), folded);
      t = join(pieces, k);
    }
    if (!t.empty()) {
      last_text_ = t;
      lines.push_back({t, s, s + d});
    }
    return lines;
  }

  // The chunk's words on the segmenter clock, clamped into the chunk.
  std::vector<TimedText> fresh;
  for (const EngineWord& w : words) {
    std::string wt = trim_white_space(w.text);
    if (wt.empty()) continue;
    const auto start =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(w.start_ms, INT64_MAX)), 0, d);
    const auto end =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(w.end_ms, INT64_MAX)), start, d);
    fresh.push_back({std::move(wt), start + s, end + s});
  }

  if (o > 0) {
    bool anchored = false;
    if (!pending_.empty() && !fresh.empty()) {
      const std::int64_t middle = s + o / 2;
      std::optional<std::size_t> best_p, best_w;
      std::int64_t best_distance = 0;
      for (std::size_t pi = 0; pi < pending_.size(); ++pi) {
        const TimedText& p = pending_[pi];
        if (p.start_ms < s || p.start_ms >= s + o) continue;
        const std::string pf = text_fold_alnum_lower(p.text);
        if (pf.empty()) continue;
        for (std::size_t wi = 0; wi < fresh.size(); ++wi) {
          const TimedText& w = fresh[wi];
          if (w.start_ms < s || w.start_ms >= s + o) continue;
          if (std::llabs(p.start_ms - w.start_ms) > kAnchorSlackMs) continue;
          if (text_fold_alnum_lower(w.text) != pf) continue;
          const std::int64_t distance = std::llabs(p.start_ms - middle);
          // Nearest to the middle of the overlap; ties go to the earliest pending word, and for it to
          // the earliest new word (both loops run in order, so only a strictly nearer pair replaces).
          if (!best_p || distance < best_distance) {
            best_p = pi;
            best_w = wi;
            best_distance = distance;
          }
          break;  // later new words for the same pending word are never preferred
        }
      }
      if (best_p) {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(*best_p + 1), pending_.end());
        fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(*best_w + 1));
        anchored = true;
      }
    }
    if (!anchored) {
      std::erase_if(pending_, [&](const TimedText& p) { return p.start_ms >= m; });
      std::erase_if(fresh, [&](const TimedText& w) { return w.start_ms < m; });
      std::vector<std::string> previous;
      if (pending_.empty()) {
        previous = fold_words(last_text_);
      } else {
        for (const TimedText& p : pending_) previous.push_back(text_fold_alnum_lower(p.text));
      }
      std::vector<std::string> next;
      for (const TimedText& w : fresh) next.push_back(text_fold_alnum_lower(w.text));
      const std::size_t k = overlap_word_count(previous, next);
      fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  for (TimedText& w : fresh) pending_.push_back(std::move(w));
  return flush(cutoff, chunk.trail_overlap == 0);
}

}  // namespace vory::stt
