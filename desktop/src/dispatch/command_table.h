#pragma once

#include <memory>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

// The program's command table: a row for every command whose handler is built.
std::shared_ptr<const CommandTable> command_table();

}  // namespace vory::desktop
