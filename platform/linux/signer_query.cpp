#include "vory/platform/signer_query.h"

namespace vory::platform {
namespace {

// ELF files carry no code signature the system vouches for; nothing is started to ask.
class LinuxSignerQuery final : public SignerQuery {
 public:
  SignerAnswer query(const std::filesystem::path&) override { return {kSignerUnsupported, ""}; }
};

}  // namespace

std::unique_ptr<SignerQuery> make_linux_signer_query() { return std::make_unique<LinuxSignerQuery>(); }

}  // namespace vory::platform
