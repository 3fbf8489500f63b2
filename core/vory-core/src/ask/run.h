#pragma once
// An ask run answers one question over one stream request; an approval continuation posts the user's
// decisions on a tool run and reads the reply the same way. Both report only through `ask:event`
// records and end with one `done` or `error`, unless aborted, when they stop silently.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ask/event.h"
#include "ask/message.h"
#include "attachments/store.h"
#include "net/api.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

// What the capture of the window behind the panel hands to the run.
struct AskCapture {
  std::optional<std::string> jpeg;
  std::vector<OpenWindow> windows;
};
// Blocking; given whether the open windows are wanted.
using AskCaptureFn = std::function<AskCapture(bool want_windows)>;

struct AskPicture {
  std::string bytes;
  std::string mime;
};

inline constexpr std::size_t kAskMaxKeptAttachments = 10;

struct AskRunInputs {
  std::string id;
  AskEmitter emit;
  ApiClient account;
  std::string message;
  std::optional<std::string> thread_id;
  std::vector<std::string> sources;
  std::optional<std::string> meeting_id;
  std::vector<std::string> kept_attachments;
  std::vector<AskPicture> pictures;
  bool want_capture = false;
  bool want_windows = false;
  AskCaptureFn capture;
  std::shared_ptr<AttachmentStore> store;  // kept alive while the run needs it
  asio::any_io_executor blocking;
};

Task<void> ask_run(AskRunInputs in);

inline constexpr std::size_t kAskMaxDecisions = 20;
inline constexpr std::size_t kAskMaxRunIdBytes = 128;

// At most 20 decisions, each exactly "approve" or "reject".
bool ask_decisions_allowed(const std::map<std::string, std::string>& decisions);
// {"decisions":{…in key order…},"run_id":…}
std::string ask_approval_body(const std::string& run_id, const std::map<std::string, std::string>& decisions);

struct AskApprovalInputs {
  std::string id;
  AskEmitter emit;
  ApiClient account;
  std::string run_id;
  std::map<std::string, std::string> decisions;
  std::optional<std::string> thread_id;
};

Task<void> ask_approval_run(AskApprovalInputs in);

// The running task of every ask id. An entry stays after its task ends, until the id is used again or
// cancelled.
class AskJobs {
 public:
  // Records the task under the id; the task it replaces is aborted.
  void start(const std::string& id, TaskHandle<void> task) VORY_EXCLUDES(mutex_);
  // Removes the id's entry and aborts its task; false when there was none.
  bool cancel(const std::string& id) VORY_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::unordered_map<std::string, TaskHandle<void>> tasks_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::core
