#pragma once
// A credential store for tests and runs without a desktop: entries in memory, and a scripting side
// (seed entries, look at what was stored, make a call fail) that production code never calls.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/credential_store.h"

namespace vory::platform::fake {

enum class CredentialOp { read, write, remove };

class CredentialStoreScript {
 public:
  virtual ~CredentialStoreScript() = default;
  virtual void set_entry(std::string_view service, std::string_view account, std::string_view secret) = 0;
  virtual std::optional<std::string> entry(std::string_view service, std::string_view account) const = 0;
  virtual size_t entry_count() const = 0;
  // The next `times` calls of `op` (-1: every later one) throw `error` and change nothing.
  virtual void fail(CredentialOp op, CredentialError error, int times = 1) = 0;
  virtual void clear_failures() = 0;
  // Calls of `op` so far, failed ones included.
  virtual size_t calls(CredentialOp op) const = 0;
};

class FakeCredentialStore final : public CredentialStore, public CredentialStoreScript {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::string_view secret) override;
  bool remove(std::string_view service, std::string_view account) override;
  CredentialBacking backing() const override { return CredentialBacking::fake; }

  void set_entry(std::string_view service, std::string_view account, std::string_view secret) override;
  std::optional<std::string> entry(std::string_view service, std::string_view account) const override;
  size_t entry_count() const override;
  void fail(CredentialOp op, CredentialError error, int times = 1) override;
  void clear_failures() override;
  size_t calls(CredentialOp op) const override;

 private:
  struct Failure {
    CredentialOp op;
    CredentialError error;
    int remaining;
  };
  void count_and_maybe_fail(CredentialOp op) VORY_REQUIRES(m_);

  mutable Mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> entries_ VORY_GUARDED_BY(m_);
  std::vector<Failure> failures_ VORY_GUARDED_BY(m_);
  size_t calls_[3] VORY_GUARDED_BY(m_) = {0, 0, 0};
};

}  // namespace vory::platform::fake
