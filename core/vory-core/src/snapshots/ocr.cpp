#include "snapshots/ocr.h"

#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {

void ocr_handle_job(Snapshots& s, const OcrJob& job) {
  std::optional<std::string> text;
  try {
    if (!s.reader()) throw platform::OcrError("no OCR engine");
    text = s.reader()->read_image_file(job.path);
  } catch (const std::exception& e) {
    log::warn(kSnapshotsTarget, "snapshots: ocr {}: {}", job.path.string(), e.what());
  }
  try {
    s.with_store([&](sql::Database& db) { ocr_store_text(db, job.frame_id, text); });
  } catch (const std::exception&) {
    // The row stays pending and is read again at the next start.
    log::warn_caught(kSnapshotsTarget, "snapshots: storing the text of frame {} ({})", job.frame_id, job.path.string());
  }
  // Frame files lie in <day>/<session id>/, so the folder's name is the session.
  const std::filesystem::path parent = job.path.parent_path();
  if (!parent.filename().empty()) s.slides_changed().send(utf8::make_valid(parent.filename().string()));
  s.wake_narrative();
}

void ocr_worker(Receiver<OcrJob> queue, Snapshots& s, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<OcrJob> job = queue.recv_blocking();
    if (!job || stop.stop_requested()) return;
    ocr_handle_job(s, *job);
  }
}

}  // namespace vory::core
