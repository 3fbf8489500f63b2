#pragma once
// The recorder's view of the account: what a recording takes from the signed-in connection. The account
// implements it; the recorder holds only this.

#include <memory>
#include <optional>

#include "net/api.h"
#include "session_events.h"
#include "vory/base/sync.h"

namespace vory::core {

class AccountLink {
 public:
  virtual ~AccountLink() = default;
  // Copy of the signed-in account context; none while signed out.
  virtual std::optional<ApiClient> account_context() const = 0;
  // Clones of what the signed-in connection holds; none while signed out.
  virtual std::optional<SessionEventSender> session_events() const = 0;
  virtual std::shared_ptr<Notify> uploader_wake() const = 0;
};

}  // namespace vory::core
