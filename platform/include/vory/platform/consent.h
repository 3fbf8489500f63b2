#pragma once
// The system's record of whether this program may use the microphone. On Windows the consent lives in
// three places (machine, user, the user's entry for unpackaged programs), each a text such as "Allow"
// or "Deny"; the caller decides what the texts mean. Linux keeps no such record: nothing is denied.
//
// Implementations: platform/fake (scripted, for tests) and platform/linux (no record).

#include <memory>
#include <string>
#include <vector>

namespace vory::platform {

class Consent {
 public:
  virtual ~Consent() = default;
  // The consent texts the system holds for the microphone, in the order of its places; places without
  // a readable text are left out, so an empty list means "no record". Read afresh on every call, never
  // cached; blocks on the caller's thread; safe from any thread.
  virtual std::vector<std::string> microphone_consent() = 0;
};

// platform/linux: no consent record, so the list is always empty.
std::unique_ptr<Consent> make_consent();

}  // namespace vory::platform
