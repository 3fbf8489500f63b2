#pragma once
// The desktop's registration of the program as this user's handler of its deep-link schemes: the
// scheme handler entry under $XDG_DATA_HOME/applications made the default in $XDG_CONFIG_HOME/mimeapps.list.

#include <filesystem>
#include <optional>
#include <string>

#include "app_context.h"

namespace vory::desktop {

// Registers every scheme of the deep-link plugin's desktop settings for `executable`; the first error's
// text, or none when all are registered.
std::optional<std::string> xdg_register_link_schemes(const AppConfig& config, const std::filesystem::path& executable);

}  // namespace vory::desktop
