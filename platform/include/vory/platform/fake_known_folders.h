#pragma once
// Known folders for tests: each folder is what the test set, by default below one root folder
// (root/home, root/data, root/config, root/home/Downloads, root/home/Videos). The scripting side is
// for tests only.

#include "vory/base/thread_annotations.h"
#include "vory/platform/known_folders.h"

namespace vory::platform::fake {

class KnownFoldersScript {
 public:
  virtual ~KnownFoldersScript() = default;
  virtual void set_home(std::filesystem::path p) = 0;
  virtual void set_data_home(std::filesystem::path p) = 0;
  virtual void set_config_home(std::filesystem::path p) = 0;
  virtual void set_downloads(std::filesystem::path p) = 0;
  virtual void set_videos(std::filesystem::path p) = 0;
  // From now on every query throws KnownFolderError with this text; nullopt answers again.
  virtual void fail_with(std::optional<std::string> text) = 0;
};

class FakeKnownFolders final : public KnownFolders, public KnownFoldersScript {
 public:
  explicit FakeKnownFolders(const std::filesystem::path& root);

  std::filesystem::path home() const override;
  std::filesystem::path data_home() const override;
  std::filesystem::path config_home() const override;
  std::filesystem::path downloads() const override;
  std::filesystem::path videos() const override;

  void set_home(std::filesystem::path p) override;
  void set_data_home(std::filesystem::path p) override;
  void set_config_home(std::filesystem::path p) override;
  void set_downloads(std::filesystem::path p) override;
  void set_videos(std::filesystem::path p) override;
  void fail_with(std::optional<std::string> text) override;

 private:
  std::filesystem::path get(const std::filesystem::path& p) const VORY_REQUIRES(m_);

  mutable Mutex m_;
  std::filesystem::path home_ VORY_GUARDED_BY(m_);
  std::filesystem::path data_ VORY_GUARDED_BY(m_);
  std::filesystem::path config_ VORY_GUARDED_BY(m_);
  std::filesystem::path downloads_ VORY_GUARDED_BY(m_);
  std::filesystem::path videos_ VORY_GUARDED_BY(m_);
  std::optional<std::string> failure_ VORY_GUARDED_BY(m_);
};

}  // namespace vory::platform::fake
