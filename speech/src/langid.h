// The language-identification interface, its label table and the operations a family offers it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session.h"

namespace transcribe {

// At most 30 s of 16 kHz audio is looked at; less than half a second is too short to judge.
constexpr int32_t kLangidMaxSamples = 480000;
constexpr int32_t kLangidMinSamples = 8000;

struct LangidLabelTable {
  std::vector<std::string> codes;
  std::vector<std::string> names;
  std::map<std::string, int32_t> index;  // codes and aliases
};

transcribe_status langid_label_table_load(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                          const std::vector<std::string>& aliases, const char* label,
                                          LangidLabelTable& out);

struct LangidOps {
  const LangidLabelTable* (*labels)(const transcribe_model* model);
  transcribe_langid_session* (*create)(transcribe_model* model);
  transcribe_status (*run)(transcribe_langid_session* s, const float* samples, int32_t n, std::vector<float>& logits);
};

}  // namespace transcribe
