#include "vory/platform/fake_credential_store.h"

namespace vory::platform::fake {

namespace {
std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

void FakeCredentialStore::count_and_maybe_fail(CredentialOp op) {
  ++calls_[static_cast<int>(op)];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op) continue;
    CredentialError error = it->error;
    if (it->remaining > 0 && --it->remaining == 0) failures_.erase(it);
    throw error;
  }
}

std::optional<std::string> FakeCredentialStore::read(std::string_view service, std::string_view account) {
  MutexLock lock(m_);
  count_and_maybe_fail(CredentialOp::read);
  auto it = entries_.find(key(service, account));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
  MutexLock lock(m_);
  count_and_maybe_fail(CredentialOp::write);
  entries_[key(service, account)] = std::string(secret);
}

bool FakeCredentialStore::remove(std::string_view service, std::string_view account) {
  MutexLock lock(m_);
  count_and_maybe_fail(CredentialOp::remove);
  return entries_.erase(key(service, account)) > 0;
}

void FakeCredentialStore::set_entry(std::string_view service, std::string_view account, std::string_view secret) {
  MutexLock lock(m_);
  entries_[key(service, account)] = std::string(secret);
}

std::optional<std::string> FakeCredentialStore::entry(std::string_view service, std::string_view account) const {
  MutexLock lock(m_);
  auto it = entries_.find(key(service, account));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t FakeCredentialStore::entry_count() const {
  MutexLock lock(m_);
  return entries_.size();
}

void FakeCredentialStore::fail(CredentialOp op, CredentialError error, int times) {
  if (times == 0) return;
  MutexLock lock(m_);
  failures_.push_back({op, std::move(error), times});
}

void FakeCredentialStore::clear_failures() {
  MutexLock lock(m_);
  failures_.clear();
}

size_t FakeCredentialStore::calls(CredentialOp op) const {
  MutexLock lock(m_);
  return calls_[static_cast<int>(op)];
}

}  // namespace vory::platform::fake
