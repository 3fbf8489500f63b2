#pragma once
// The system's settings registry as managed policy reads it: the values of one key, as stored. Linux has
// no registry: its layer answers every key as absent, and the machine-wide policy file stands for the
// policy that Windows keeps in the registry and ProgramData.
//
// Implementations: platform/fake (scripted, for tests) and platform/linux (no registry).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::platform {

enum class RegistryHive : uint8_t { local_machine, current_user };

// The registry's own type codes of the kinds a reader may meet; any other code is passed on as it is.
enum class RegistryType : uint32_t {
  string = 1,         // REG_SZ: UTF-16LE text, usually NUL-terminated
  expand_string = 2,  // REG_EXPAND_SZ: the same, with unexpanded %VAR% references
  binary = 3,         // REG_BINARY
  dword = 4,          // REG_DWORD: 4 bytes little-endian
  multi_string = 7,   // REG_MULTI_SZ: NUL-separated UTF-16LE texts ending in an empty one
  qword = 11,         // REG_QWORD: 8 bytes little-endian
};

struct RegistryValue {
  std::u16string name;        // as stored (may hold unpaired surrogates)
  uint32_t type = 0;          // a RegistryType code, or another one
  std::vector<uint8_t> data;  // the raw bytes as stored
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Every value of the key (a path below the hive such as "SOFTWARE\\Policies\\Vory", compared without
  // case) in enumeration order; nothing when the key cannot be opened. Values that cannot be
  // enumerated or read are left out. Blocks on the caller's thread; safe from any thread.
  virtual std::optional<std::vector<RegistryValue>> read_values(RegistryHive hive, std::string_view key_path) = 0;
};

// platform/linux: there is no registry, every key is absent.
std::unique_ptr<Registry> make_registry();

// platform/linux: the machine-wide policy file, "/etc/vory/policy.json". It is a fixed, root-owned place on
// purpose: were it taken from the environment, a user could point the program at a file of their own and
// replace the administrator's policy.
std::filesystem::path managed_policy_file();

}  // namespace vory::platform
