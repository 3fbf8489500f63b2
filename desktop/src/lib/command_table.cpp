#include "lib/command_table.h"

#include <vector>

#include "commands/links.h"
#include "commands/store_commands.h"
#include "commands/web_app.h"

namespace vory::desktop {

std::shared_ptr<const CommandTable> command_table() {
    std::vector<Command> rows;
    // Each area adds the rows of the commands it serves.
    add_link_commands(rows);
    add_store_commands(rows);
    add_web_app_commands(rows);
    return std::make_shared<const CommandTable>(std::move(rows));
}

}  // namespace vory::desktop
