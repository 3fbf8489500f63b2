#pragma once
// A scripted registry for tests: keys and values are set up front; production code never calls the
// setters. Key paths are compared without ASCII case, as the registry compares them.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/registry.h"

namespace vory::platform::fake {

class FakeRegistry final : public Registry {
 public:
  // Creates the key (without values) so that it opens.
  FakeRegistry& add_key(RegistryHive hive, std::string_view key_path);
  // Adds a value to the key (creating the key); names and texts are given as UTF-8.
  FakeRegistry& set_string(RegistryHive hive, std::string_view key_path, std::string_view name, std::string_view text,
                           RegistryType type = RegistryType::string);
  FakeRegistry& set_dword(RegistryHive hive, std::string_view key_path, std::string_view name, uint32_t value);
  FakeRegistry& set_qword(RegistryHive hive, std::string_view key_path, std::string_view name, uint64_t value);
  FakeRegistry& set_multi_string(RegistryHive hive, std::string_view key_path, std::string_view name,
                                 const std::vector<std::string>& texts);
  // A value exactly as given: any name (also an invalid UTF-16 one), type code and bytes.
  FakeRegistry& set_raw(RegistryHive hive, std::string_view key_path, RegistryValue value);

  std::optional<std::vector<RegistryValue>> read_values(RegistryHive hive, std::string_view key_path) override;

  // UTF-8 to the UTF-16LE bytes the registry stores, with the terminating NUL.
  static std::vector<uint8_t> utf16le_bytes(std::string_view text, bool terminate = true);
  static std::u16string utf16(std::string_view text);

 private:
  struct Key {
    RegistryHive hive;
    std::string path;  // lower-cased
    std::vector<RegistryValue> values;
  };
  Key& key(RegistryHive hive, std::string_view key_path) VORY_REQUIRES(mu_);

  Mutex mu_;
  std::vector<Key> keys_ VORY_GUARDED_BY(mu_);
};

}  // namespace vory::platform::fake
