#pragma once
// What the desktop start-up and the speech commands do to the engine: the vocabulary from the dictation
// dictionary, the speech model that follows the dictation language, and the model status the settings
// page shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.h"

namespace vory::stt {

inline constexpr std::size_t kMaxVocabularyTerms = 100;
inline constexpr std::size_t kMaxVocabularyAliases = 300;
// The voice-activity model and the language identifier, which every speech model needs beside it.
inline constexpr std::uint64_t kVadModelBytes = 1'241'056;
inline constexpr std::uint64_t kLangIdModelBytes = 26'693'632;

// One dictionary entry: what is heard and what should be written.
struct DictionaryEntry {
  std::string from;
  std::string to;
};

struct Vocabulary {
  std::vector<std::string> terms;
  std::vector<VocabularyAlias> aliases;
};

// Terms: the trimmed replacement texts, distinct, in order, at most 100. Aliases: the trimmed heard
// texts that differ from their term beyond ASCII case, at most 300.
Vocabulary stt_build_vocabulary(const std::vector<DictionaryEntry>& entries);
// Replaces the engine's vocabulary.
void stt_install_vocabulary(EngineShared& shared, Vocabulary vocabulary);

// Makes the chosen speech model follow the dictation language (the European model for its languages,
// else the English one) and starts the loader when the choice changed.
void stt_apply_dictation_language(EngineHandle& handle, std::string_view language);

// The on-device model set's status, as the speech settings show it.
struct ModelStatus {
  std::string state;  // "missing", "downloading", "ready", "failed"
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t required_bytes = 0;
  std::uint64_t have_bytes = 0;
  std::optional<std::string> reason;
  bool loaded = false;
  std::string name;  // "Parakeet European 0.6B" or "Parakeet English 0.6B"
};
ModelStatus model_status_build(EngineHandle& handle);

}  // namespace vory::stt
