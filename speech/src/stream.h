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

}  // namespace transcribe
