#include "app/xdg_links.h"

#include <exception>

#include "vory/platform/known_folders.h"
#include "vory/shell/xdg_entries.h"

namespace vory::desktop {

std::optional<std::string> xdg_register_link_schemes(const AppConfig& config, const std::filesystem::path& executable) {
  try {
    if (executable.empty()) return std::string("cannot find the program file");
    auto folders = platform::make_known_folders();
    const shell::DesktopIdentity id{config.identifier, config.product_name, executable};
    for (const auto& scheme : config.plugins["deep-link"]["desktop"]["schemes"]) {
      auto registered =
          shell::register_scheme_handler(id, scheme.get<std::string>(), folders->data_home(), folders->config_home());
      if (!registered) return registered.error();
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace vory::desktop
