#pragma once
// The dictation commands of the front end: the dictionary, the cancel, the own-window insert answer, the
// hands-free card's buttons and the dictation history. (`dictation_toggle` is a row of the shortcut
// commands, beside the hands-free shortcut that runs the same toggle.)

#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::int64_t kDictationsPageDefault = 30;
inline constexpr std::int64_t kDictationsPageMax = 200;

void add_dictation_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
