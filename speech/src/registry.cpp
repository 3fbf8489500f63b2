// The model-family registry: the only place that lists the families. A family joins with one line in
// kFamilies once its folder under arch/ exists; a model naming any other family answers "unsupported
// architecture". Lookup is by exact name, so the order of the rows does not matter.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "model.h"

namespace transcribe {

// The family records, each defined in its folder under arch/.
extern const ArchOps kParakeetArch;
extern const ArchOps kEcapaTdnnArch;
extern const ArchOps kSileroVadArch;
extern const ArchOps kWhisperArch;
extern const ArchOps kMoonshineArch;
extern const ArchOps kGigaamArch;
extern const ArchOps kSenseVoiceArch;
extern const ArchOps kMedAsrArch;
extern const ArchOps kCanaryArch;
extern const ArchOps kCohereArch;
extern const ArchOps kMoonshineStreamingArch;
extern const ArchOps kGranite5CtcArch;
extern const ArchOps kGraniteArch;
extern const ArchOps kGraniteNarArch;
extern const ArchOps kSortformerArch;
extern const ArchOps kQwen3AsrArch;
extern const ArchOps kVoxtralArch;
extern const ArchOps kCanaryQwenArch;
extern const ArchOps kVoxtralRealtimeArch;
extern const ArchOps kFunAsrNanoArch;
extern const ArchOps kMossArch;

namespace {

const ArchOps* const kFamilies[] = {&kParakeetArch,
                                    &kEcapaTdnnArch,
                                    &kSileroVadArch,
                                    &kWhisperArch,
                                    &kMoonshineArch,
                                    &kCanaryArch,
                                    &kCohereArch,
                                    &kGigaamArch,
                                    &kSenseVoiceArch,
                                    &kMedAsrArch,
                                    &kMoonshineStreamingArch,
                                    &kGranite5CtcArch,
                                    &kGraniteArch,
                                    &kGraniteNarArch,
                                    &kSortformerArch,
                                    &kQwen3AsrArch,
                                    &kVoxtralArch,
                                    &kCanaryQwenArch,
                                    &kVoxtralRealtimeArch,
                                    &kFunAsrNanoArch,
                                    &kMossArch};

std::mutex g_test_mutex;
std::vector<const ArchOps*>& test_families() {
  static std::vector<const ArchOps*> v;
  return v;
}

}  // namespace

const ArchOps* arch_ops(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ArchOps* ops : kFamilies) {
    if (std::strcmp(ops->name, name) == 0) return ops;
  }
  std::lock_guard<std::mutex> lock(g_test_mutex);
  for (const ArchOps* ops : test_families()) {
    if (ops->name != nullptr && std::strcmp(ops->name, name) == 0) return ops;
  }
  return nullptr;
}

std::vector<const ArchOps*> registry_families() { return {std::begin(kFamilies), std::end(kFamilies)}; }

void registry_register_for_testing(const ArchOps* ops) {
  std::lock_guard<std::mutex> lock(g_test_mutex);
  auto& v = test_families();
  if (std::find(v.begin(), v.end(), ops) == v.end()) v.push_back(ops);
}

void registry_unregister_for_testing(const ArchOps* ops) {
  std::lock_guard<std::mutex> lock(g_test_mutex);
  auto& v = test_families();
  v.erase(std::remove(v.begin(), v.end(), ops), v.end());
}

}  // namespace transcribe
