#pragma once
// The second opinion after minisign: the package's code-signing subject must match the running
// program's. When the running program itself carries no valid signature (every build on Linux, whose
// layer answers "NotSupportedFileFormat"), the comparison is skipped and minisign alone is the proof.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "vory/platform/signer_query.h"

namespace vory::desktop::updater {

struct SignatureAccepted {
  std::string description;
};
struct SignatureRefused {
  std::string reason;
};
using OsSignatureResult = std::variant<SignatureAccepted, SignatureRefused>;

// Blocking. The package is written to a new private folder ".tmp" + 6 letters and digits inside
// `temp_dir` only when the running program is signed, and removed before this returns.
OsSignatureResult os_signature_check(platform::SignerQuery& query, const std::filesystem::path& executable,
                                     const std::filesystem::path& temp_dir, std::string_view package);

}  // namespace vory::desktop::updater
