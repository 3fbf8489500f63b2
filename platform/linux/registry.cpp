#include "vory/platform/registry.h"

namespace vory::platform {

namespace {

class NoRegistry final : public Registry {
 public:
  std::optional<std::vector<RegistryValue>> read_values(RegistryHive, std::string_view) override {
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<Registry> make_registry() { return std::make_unique<NoRegistry>(); }

std::filesystem::path managed_policy_file() { return "/etc/vory/policy.json"; }

}  // namespace vory::platform
