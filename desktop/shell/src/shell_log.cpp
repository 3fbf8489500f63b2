#include "shell_log.h"

#include "vory/base/log.h"

namespace vory::shell::detail {
namespace {
constexpr std::string_view kTarget = "vory_shell";
}

void log_info(std::string_view message) { log::write(log::Level::info, kTarget, message); }
void log_warn(std::string_view message) { log::write(log::Level::warn, kTarget, message); }
void log_error(std::string_view message) { log::write(log::Level::error, kTarget, message); }

}  // namespace vory::shell::detail
