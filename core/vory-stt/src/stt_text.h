#pragma once
// Text helpers of the speech engine: Unicode white space trimming and splitting.

#include <string>
#include <string_view>
#include <vector>

namespace vory::stt {

// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);
// The pieces between runs of Unicode white space (no empty pieces).
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace vory::stt
