// The uploader's view of vory.db. Header-only on purpose: the uploader's library sits below the core,
// so this adapter is compiled by whoever links both (the runtime that starts the uploader, the tests).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sessions.h"
#include "store/store.h"
#include "uploader.h"

namespace vory::core {

class StoreUploadStore final : public UploadStore {
 public:
  explicit StoreUploadStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  std::vector<UploadSession> open_sessions() override {
    std::vector<UploadSession> out;
    for (SessionRow& row : store_list_sessions(*store_)) {
      out.push_back(UploadSession{std::move(row.id), std::move(row.status), row.started_at_ms, row.ended_at_ms});
    }
    return out;
  }

  std::vector<std::string> abandoned_sessions() override {
    auto lock = store_->lock();
    auto q = lock.db().query("SELECT id FROM session WHERE status='abandoned' ORDER BY started_at_ms");
    std::vector<std::string> ids;
    while (q.step()) ids.push_back(q.text(0));
    return ids;
  }

  std::vector<UploadSegment> pending_segments(std::string_view session_id) override {
    std::vector<UploadSegment> out;
    for (SegmentRow& row : store_pending_segments(*store_, session_id)) {
      out.push_back(UploadSegment{std::move(row.session_id), static_cast<std::uint32_t>(row.idx), std::move(row.path),
                                  std::move(row.sha256), row.bytes, row.start_ms, row.duration_ms});
    }
    return out;
  }

  void mark_uploaded(std::string_view session_id, std::uint32_t idx, std::int64_t uploaded_at_ms) override {
    store_mark_segment_uploaded(*store_, session_id, idx, uploaded_at_ms);
  }

  void set_status(std::string_view session_id, std::string_view status) override {
    store_set_session_status(*store_, session_id, status, std::nullopt);
  }

  std::optional<std::string> kv_get(std::string_view key) override { return store_get_kv(*store_, key); }
  void kv_put(std::string_view key, std::string_view value) override { store_put_kv(*store_, key, value); }
  void kv_delete(std::string_view key) override { store_delete_kv(*store_, key); }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace vory::core
