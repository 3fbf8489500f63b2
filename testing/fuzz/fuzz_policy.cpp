// libFuzzer target over the managed policy file reader: any bytes give a policy or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vory::core::policy_parse_file_text(std::string_view(reinterpret_cast<const char*>(data), size), "policy.json");
  return 0;
}
