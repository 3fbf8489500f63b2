// The JSON pieces that more than one screen-day view answers with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "screenday/views.h"

namespace vory::core::view_json {

inline ViewJson optional_text(const std::optional<std::string>& t) { return t ? ViewJson(*t) : ViewJson(nullptr); }

inline ViewJson text_list(const std::vector<std::string>& list) {
  ViewJson out = ViewJson::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace vory::core::view_json
