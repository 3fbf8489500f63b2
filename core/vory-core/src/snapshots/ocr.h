// The OCR worker (thread `snap-ocr`): reads the text of each queued frame on the device, stores it in
// the frame's row, announces the session on the slides-changed channel and wakes the narrative sync.
#pragma once

#include "snapshots/snapshots.h"

namespace vory::core {

// One job: read, store, announce, wake.
void ocr_handle_job(Snapshots& s, const OcrJob& job);
// Until the queue ends or a stop is asked for; a stop leaves the frames still queued pending in the store,
// where the next start finds them.
void ocr_worker(Receiver<OcrJob> queue, Snapshots& s, std::stop_token stop);

}  // namespace vory::core
