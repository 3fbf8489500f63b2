// Committed-text bookkeeping of streams (exposed for families and tests).
#pragma once

#include "session.h"

namespace transcribe {

struct CommitChange {
  bool committed_changed = false;
  bool tentative_changed = false;
};

// Splits the session's current transcript into committed and tentative text after a feed or finalize.
CommitChange stream_update_committed(transcribe_session* s, bool final_update);

// The progress of a feed's or finalize's update from the session's stream clock: the audio and committed
// times, and the time between them as pending unless `settled`. A NULL update is left alone.
void stream_update_progress(const transcribe_session* s, transcribe_stream_update* u, bool changed, bool settled);

}  // namespace transcribe
