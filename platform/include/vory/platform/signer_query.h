#pragma once
// Asks the operating system who signed an executable file: the status of its code signature and the
// subject of the signing certificate. Linux has no such record for its executables, so its layer answers
// "NotSupportedFileFormat" with no signer for every file, and the update's own signatures are the proof.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace vory::platform {

struct SignerAnswer {
  std::string status;  // "Valid" is the only status that counts as signed
  std::string signer;  // the certificate's subject; empty when there is none
  bool operator==(const SignerAnswer&) const = default;
};

// The query could not be made (the helper did not start, did not answer in time, ...).
class SignerQueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SignerQuery {
 public:
  virtual ~SignerQuery() = default;
  // Blocking; both texts come back trimmed. Throws SignerQueryError.
  virtual SignerAnswer query(const std::filesystem::path& file) = 0;
};

// The status Linux answers for every file.
inline constexpr const char* kSignerUnsupported = "NotSupportedFileFormat";

std::unique_ptr<SignerQuery> make_linux_signer_query();

}  // namespace vory::platform
