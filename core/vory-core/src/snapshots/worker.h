// The capture worker (thread `snap-capture`): once a second during an armed recording it samples the
// meeting window, keeps settled pictures of a share (or of a forced capture) as JPEG frames with their
// rows, queues them for OCR and announces them; once a local day it purges old frames first.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "snapshots/snapshots.h"

namespace vory::core {

// Frames of recordings older than this many days are purged.
inline constexpr int kFrameKeepDays = 90;

// The keep decision's thresholds (Hamming distances of the 256-bit hash, and milliseconds).
inline constexpr std::uint32_t kSameAsKept = 14;
inline constexpr std::uint32_t kSameAsCandidate = 11;
inline constexpr std::int64_t kSettleMs = 1500;
inline constexpr std::int64_t kMaxUnchangedMs = 45'000;

// Under the capture-state lock: whether the sample is kept.
bool snapshots_keep_decision(CaptureState& c, const Hash256& sample, std::int64_t now_ms);

// One tick of the worker.
void snapshots_tick(Snapshots& s);
// The thread body: ticks at a fixed rate of one second until stop is requested.
void snapshots_worker(Snapshots& s, std::stop_token stop);

// Removes the frames of every recording with a frame dated before today minus 90 days (never the armed
// one), their thumbnails and the day folders no row refers to. Throws vory::Error on a failing
// statement.
void purge_old_frames(Snapshots& s, const std::string& today, const std::optional<std::string>& armed);

// The day key `days` before a day key.
std::string day_minus(const std::string& day, int days);

}  // namespace vory::core
