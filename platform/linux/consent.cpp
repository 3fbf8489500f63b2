#include "vory/platform/consent.h"

namespace vory::platform {

namespace {

// Linux asks nothing of a program that opens the microphone; access is the audio server's business.
class NoConsentRecord final : public Consent {
 public:
  std::vector<std::string> microphone_consent() override { return {}; }
};

}  // namespace

std::unique_ptr<Consent> make_consent() { return std::make_unique<NoConsentRecord>(); }

}  // namespace vory::platform
