// What every implementation shares.
#include "vory/platform/credential_store.h"
#include "vory/platform/identity.h"
#include "vory/platform/known_folders.h"

namespace vory::platform {

const char* to_string(CredentialBacking backing) {
  switch (backing) {
    case CredentialBacking::secret_service:
      return "secret_service";
    case CredentialBacking::memory_only:
      return "memory_only";
    case CredentialBacking::fake:
      return "fake";
  }
  return "unknown";
}

std::filesystem::path app_data_dir(const KnownFolders& folders) {
  return folders.data_home() / std::string(kApplicationIdentifier);
}

std::filesystem::path app_config_dir(const KnownFolders& folders) {
  return folders.config_home() / std::string(kApplicationIdentifier);
}

}  // namespace vory::platform
