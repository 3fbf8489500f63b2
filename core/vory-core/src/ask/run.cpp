#include "ask/run.h"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ask/stream.h"
#include "ask/upload.h"
#include "attachments/upload.h"
#include "net/api.h"
#include "text/text.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

// Sends the event unless the task was aborted meanwhile: an aborted run ends silently.
void send_unless_aborted(const asio::cancellation_state& cs, const AskEmitter& emit, const AskEvent& event) {
  if (cs.cancelled() != asio::cancellation_type::none) return;
  if (emit) emit(event);
}

// Streams the request into a fresh state and sends the final event.
Task<void> stream_and_finish(ApiClient account, std::string url, std::string body, std::string id, AskEmitter emit,
                             std::optional<std::string> thread_id) {
  auto cs = co_await asio::this_coro::cancellation_state;
  AskStreamState state;
  state.id = id;
  state.emit = emit;
  state.thread_slot = std::move(thread_id);
  auto exchange = ask_stream_exchange(std::move(account), std::move(url), std::move(body), state);
  std::optional<AskErrorKind> failure = co_await std::move(exchange);
  if (failure) {
    send_unless_aborted(cs, emit, AskEvent::error(id, *failure));
    co_return;
  }
  send_unless_aborted(cs, emit, ask_final_event(state));
}

// The steps of the run. `fallback` is the reason an unexpected failure of the current step is reported
// with: a failed upload is one of the attachment, anything else one of the answer.
Task<void> ask_run_steps(AskRunInputs in, AskErrorKind& fallback) {
  auto cs = co_await asio::this_coro::cancellation_state;
  AskCapture capture;
  if (in.want_capture && in.capture) {
    auto job = [fn = in.capture, windows = in.want_windows] { return fn(windows); };
    try {
      capture = co_await run_blocking(in.blocking, std::move(job));
    } catch (const std::exception&) {
      if (cs.cancelled() != asio::cancellation_type::none) throw;
      log::warn_caught(kAskLogTarget, "[ask] capture of the window behind");
      capture = {};  // the question goes without a picture or a window list
    }
  }

  fallback = AskErrorKind::attachment_failed;

  std::vector<std::string> kept_ids;
  const std::size_t kept_count = std::min(in.kept_attachments.size(), kAskMaxKeptAttachments);
  for (std::size_t i = 0; i < kept_count; ++i) {
    AttachmentUploadResult r = AttachmentGone{};
    if (in.store) {
      auto upload = upload_attachment(in.account, *in.store, in.kept_attachments[i], in.blocking);
      r = co_await std::move(upload);
    }
    if (auto* file_id = std::get_if<std::string>(&r)) {
      kept_ids.push_back(std::move(*file_id));
      continue;
    }
    const auto* kind = std::get_if<AskErrorKind>(&r);
    send_unless_aborted(cs, in.emit, AskEvent::error(in.id, kind ? *kind : AskErrorKind::attachment_failed));
    co_return;
  }

  if (trim_unicode(in.message).empty()) {
    send_unless_aborted(cs, in.emit, AskEvent::error(in.id, AskErrorKind::empty));
    co_return;
  }

  std::vector<AskPicture> pictures;
  if (capture.jpeg) pictures.push_back(AskPicture{std::move(*capture.jpeg), "image/jpeg"});
  for (AskPicture& p : in.pictures) pictures.push_back(std::move(p));
  fallback = AskErrorKind::attachment_failed;
  std::vector<std::string> file_ids;
  for (AskPicture& p : pictures) {
    auto upload = ask_upload_file(in.account, std::nullopt, std::move(p.mime), std::move(p.bytes), false);
    AskUploadResult r = co_await std::move(upload);
    if (auto* kind = std::get_if<AskErrorKind>(&r)) {
      send_unless_aborted(cs, in.emit, AskEvent::error(in.id, *kind));
      co_return;
    }
    file_ids.push_back(std::get<std::string>(std::move(r)));
  }
  for (std::string& f : kept_ids) {
    if (!f.empty()) file_ids.push_back(std::move(f));
  }

  fallback = AskErrorKind::server_error;
  AskMessageParts parts;
  parts.message = std::move(in.message);
  parts.thread_id = in.thread_id;
  parts.sources = std::move(in.sources);
  parts.meeting_id = std::move(in.meeting_id);
  parts.file_ids = std::move(file_ids);
  parts.windows = std::move(capture.windows);
  std::string body = ask_build_message(parts);
  std::string url = in.account.endpoints.chat_url + std::string(kAskStreamPath);
  auto stream = stream_and_finish(std::move(in.account), std::move(url), std::move(body), in.id, in.emit,
                                  std::move(in.thread_id));
  co_await std::move(stream);
}

}  // namespace

// Whatever fails on the way, the run still ends with one final event (none more if one already went
// out); only an abort ends it silently.
Task<void> ask_run(AskRunInputs in) {
  auto cs = co_await asio::this_coro::cancellation_state;
  const std::string id = in.id;
  const AskEmitter emit = in.emit;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  in.emit = [emit, ended](const AskEvent& event) {
    if (event.kind == "done" || event.kind == "error") ended->store(true);
    if (emit) emit(event);
  };
  AskErrorKind fallback = AskErrorKind::server_error;
  try {
    co_await ask_run_steps(std::move(in), fallback);
    co_return;
  } catch (const std::exception&) {
    if (cs.cancelled() != asio::cancellation_type::none) throw;
    log::warn_caught(kAskLogTarget, "[ask] run {}", id);
  }
  if (!ended->load()) send_unless_aborted(cs, emit, AskEvent::error(id, fallback));
}

bool ask_decisions_allowed(const std::map<std::string, std::string>& decisions) {
  if (decisions.size() > kAskMaxDecisions) return false;
  for (const auto& [key, value] : decisions) {
    if (value != "approve" && value != "reject") return false;
  }
  return true;
}

std::string ask_approval_body(const std::string& run_id, const std::map<std::string, std::string>& decisions) {
  nlohmann::json d = nlohmann::json::object();
  for (const auto& [key, value] : decisions) d[key] = value == "approve" ? "approve" : "reject";
  nlohmann::json body = nlohmann::json::object();
  body["decisions"] = std::move(d);
  body["run_id"] = run_id;
  return json_compact(body);
}

Task<void> ask_approval_run(AskApprovalInputs in) {
  if (in.run_id.empty() || in.run_id.size() > kAskMaxRunIdBytes || in.decisions.empty()) {
    auto cs = co_await asio::this_coro::cancellation_state;
    send_unless_aborted(cs, in.emit, AskEvent::error(in.id, AskErrorKind::empty));
    co_return;
  }
  std::string body = ask_approval_body(in.run_id, in.decisions);
  std::string url = in.account.endpoints.chat_url + std::string(kAskApprovePath);
  auto stream = stream_and_finish(std::move(in.account), std::move(url), std::move(body), in.id, in.emit,
                                  std::move(in.thread_id));
  co_await std::move(stream);
}

void AskJobs::start(const std::string& id, TaskHandle<void> task) {
  TaskHandle<void> old;
  {
    MutexLock lock(mutex_);
    auto [it, inserted] = tasks_.try_emplace(id, task);
    if (!inserted) old = std::exchange(it->second, std::move(task));
  }
  if (old.valid()) old.abort();
}

bool AskJobs::cancel(const std::string& id) {
  TaskHandle<void> old;
  {
    MutexLock lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    old = std::move(it->second);
    tasks_.erase(it);
  }
  old.abort();
  return true;
}

}  // namespace vory::core
