#pragma once
// Two decisions the clipboard listener makes for every copy: whether its source is a program whose
// clipboard is never kept (password managers, authenticators), and how much a text looks like code.

#include <cstddef>
#include <optional>
#include <string_view>

#include "frontmost.h"

namespace vory::input {

enum class ClipSkipReason { SourceUnknown, ExcludedApp, TooLarge, Empty };
std::string_view clip_skip_reason_name(ClipSkipReason reason);

// SourceUnknown without a source, ExcludedApp for a listed program, nothing otherwise.
std::optional<ClipSkipReason> clipfilter_is_excluded_app(const std::optional<FrontmostApp>& app);

// The lines of a text (split at line feeds, a carriage return before one removed) that `counts` accepts.
std::size_t clip_count_lines(std::string_view text, bool (*counts)(std::string_view line));

// The number of lines that begin with a code keyword (or "@" and a letter).
std::size_t clip_code_score(std::string_view text);

}  // namespace vory::input
