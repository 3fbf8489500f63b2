#include "vory/platform/fake_known_folders.h"

namespace vory::platform::fake {

FakeKnownFolders::FakeKnownFolders(const std::filesystem::path& root)
    : home_(root / "home"),
      data_(root / "data"),
      config_(root / "config"),
      downloads_(root / "home" / "Downloads"),
      videos_(root / "home" / "Videos") {}

std::filesystem::path FakeKnownFolders::get(const std::filesystem::path& p) const {
  if (failure_) throw KnownFolderError(*failure_);
  return p;
}

std::filesystem::path FakeKnownFolders::home() const {
  MutexLock lock(m_);
  return get(home_);
}
std::filesystem::path FakeKnownFolders::data_home() const {
  MutexLock lock(m_);
  return get(data_);
}
std::filesystem::path FakeKnownFolders::config_home() const {
  MutexLock lock(m_);
  return get(config_);
}
std::filesystem::path FakeKnownFolders::downloads() const {
  MutexLock lock(m_);
  return get(downloads_);
}
std::filesystem::path FakeKnownFolders::videos() const {
  MutexLock lock(m_);
  return get(videos_);
}

void FakeKnownFolders::set_home(std::filesystem::path p) {
  MutexLock lock(m_);
  home_ = std::move(p);
}
void FakeKnownFolders::set_data_home(std::filesystem::path p) {
  MutexLock lock(m_);
  data_ = std::move(p);
}
void FakeKnownFolders::set_config_home(std::filesystem::path p) {
  MutexLock lock(m_);
  config_ = std::move(p);
}
void FakeKnownFolders::set_downloads(std::filesystem::path p) {
  MutexLock lock(m_);
  downloads_ = std::move(p);
}
void FakeKnownFolders::set_videos(std::filesystem::path p) {
  MutexLock lock(m_);
  videos_ = std::move(p);
}
void FakeKnownFolders::fail_with(std::optional<std::string> text) {
  MutexLock lock(m_);
  failure_ = std::move(text);
}

}  // namespace vory::platform::fake
