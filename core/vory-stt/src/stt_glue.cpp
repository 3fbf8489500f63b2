#include "stt_glue.h"

#include <algorithm>

#include "model_loader.h"
#include "speech_region.h"
#include "stt_text.h"
#include "vory/base/ascii.h"
#include "vory/base/log.h"

namespace vory::stt {

namespace {

constexpr std::string_view kLog = "vory_desktop_lib::stt";

}  // namespace

Vocabulary stt_build_vocabulary(const std::vector<DictionaryEntry>& entries) {
  Vocabulary v;
  for (const DictionaryEntry& e : entries) {
    std::string from = trim_white_space(e.from);
    std::string to = trim_white_space(e.to);
    if (from.empty() || to.empty()) continue;
    std::size_t index;
    auto it = std::find(v.terms.begin(), v.terms.end(), to);
    if (it != v.terms.end()) {
      index = static_cast<std::size_t>(it - v.terms.begin());
    } else if (v.terms.size() < kMaxVocabularyTerms) {
      index = v.terms.size();
      v.terms.push_back(to);
    } else {
      continue;
    }
    if (v.aliases.size() >= kMaxVocabularyAliases) continue;
    if (ascii_iequals(from, to)) continue;
    v.aliases.emplace_back(static_cast<std::uint32_t>(index), std::move(from));
  }
  return v;
}

void stt_install_vocabulary(EngineShared& shared, Vocabulary vocabulary) {
  std::vector<std::string> old_terms;
  std::vector<VocabularyAlias> old_aliases;
  MutexLock lock(shared.vocabulary_mutex);
  old_terms.swap(shared.vocabulary_terms);
  old_aliases.swap(shared.vocabulary_aliases);
  shared.vocabulary_terms = std::move(vocabulary.terms);
  shared.vocabulary_aliases = std::move(vocabulary.aliases);
}

void stt_apply_dictation_language(EngineHandle& handle, std::string_view language) {
  EngineShared& s = handle.shared();
  const ModelId model = speech_model_for_language(language).value_or(ModelId::ParakeetUnifiedEn);
  if (model != ModelId::ParakeetUnifiedEn && model != ModelId::ParakeetTdtV3) {
    log::error(kLog, "stt: dictation language {} maps to {}, which is no speech model", language, model_id_name(model));
    return;
  }
  {
    MutexLock lock(s.status_mutex);
    if (s.status.chosen_model == model) return;
  }
  log::info(kLog, "stt: dictation language {} uses {}", language, model_id_name(model));
  {
    MutexLock lock(s.status_mutex);
    s.status.chosen_model = model;
    s.status.last_error.reset();
  }
  try {
    engine_loader_start(handle.shared_ptr());
  } catch (const std::exception&) {
    // The busy flag was cleared, so nothing waits for the loader.
    log::warn_caught(kLog, "stt: starting the model loader for dictation in {}", language);
  }
}

ModelStatus model_status_build(EngineHandle& handle) {
  EngineShared& s = handle.shared();
  ModelId chosen;
  std::uint8_t loaded;
  {
    MutexLock lock(s.status_mutex);
    chosen = s.status.chosen_model;
  }
  {
    MutexLock lock(s.status_mutex);
    loaded = s.status.loaded_model;
  }
  const ModelsFolder& folder = s.config.models;
  const std::uint64_t chosen_size = folder.catalog.entry(chosen).size_bytes;
  ModelStatus m;
  m.required_bytes = chosen_size + kVadModelBytes + kLangIdModelBytes;
  m.have_bytes = std::min(models_have_bytes(folder, ModelId::SileroVad), kVadModelBytes) +
                 std::min(models_have_bytes(folder, ModelId::LangId), kLangIdModelBytes) +
                 std::min(models_have_bytes(folder, chosen), chosen_size);
  const ModelsState state = engine_models_ready(handle);
  switch (state.kind) {
    case ModelsState::Kind::Failed:
      m.state = "failed";
      m.reason = state.error;
      break;
    case ModelsState::Kind::Downloading:
      m.state = "downloading";
      m.done_bytes = state.done_bytes;
      m.total_bytes = state.total_bytes;
      break;
    case ModelsState::Kind::Ready:
      m.state = "ready";
      m.done_bytes = m.total_bytes = m.have_bytes = m.required_bytes;
      break;
    case ModelsState::Kind::Missing:
      m.state = "missing";
      break;
  }
  m.loaded = loaded != kNoModel;
  m.name = chosen == ModelId::ParakeetTdtV3 ? "Parakeet European 0.6B" : "Parakeet English 0.6B";
  return m;
}

}  // namespace vory::stt
