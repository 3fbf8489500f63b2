// The model-family registry: the only place that lists the families. A family joins with one line in
// kFamilies once its folder under arch/ exists; until then a model naming it answers "unsupported
// architecture".
//
// Lookup order of the families as they join: parakeet, cohere_asr, canary, qwen3_asr, voxtral,
// voxtral_realtime, canary_qwen, whisper, moonshine, moonshine_streaming, sensevoice, funasr_nano,
// gigaam, granite_speech, granite_speech_nar, medasr, moss, sortformer, granite_speech5_ctc,
// ecapa_tdnn, silero_vad.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "model.h"

namespace transcribe {

// The family records, each defined in its folder under arch/.
extern const ArchOps kParakeetArch;
extern const ArchOps kEcapaTdnnArch;
extern const ArchOps kSileroVadArch;

namespace {

constexpr size_t kRegistrySlots = 21;

// One pointer per family in lookup order; an empty slot is a family not built yet.
const std::array<const ArchOps*, kRegistrySlots> kFamilies = {
    &kParakeetArch,
    nullptr,  // cohere_asr
    nullptr,  // canary
    nullptr,  // qwen3_asr
    nullptr,  // voxtral
    nullptr,  // voxtral_realtime
    nullptr,  // canary_qwen
    nullptr,  // whisper
    nullptr,  // moonshine
    nullptr,  // moonshine_streaming
    nullptr,  // sensevoice
    nullptr,  // funasr_nano
    nullptr,  // gigaam
    nullptr,  // granite_speech
    nullptr,  // granite_speech_nar
    nullptr,  // medasr
    nullptr,  // moss
    nullptr,  // sortformer
    nullptr,  // granite_speech5_ctc
    &kEcapaTdnnArch, &kSileroVadArch,
};

std::mutex g_test_mutex;
std::vector<const ArchOps*>& test_families() {
  static std::vector<const ArchOps*> v;
  return v;
}

}  // namespace

const ArchOps* arch_ops(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ArchOps* ops : kFamilies) {
    if (ops != nullptr && ops->name != nullptr && std::strcmp(ops->name, name) == 0) return ops;
  }
  std::lock_guard<std::mutex> lock(g_test_mutex);
  for (const ArchOps* ops : test_families()) {
    if (ops->name != nullptr && std::strcmp(ops->name, name) == 0) return ops;
  }
  return nullptr;
}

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
