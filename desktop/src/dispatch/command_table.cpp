#include "dispatch/command_table.h"

#include <vector>

#include "bug_logs/bug_logs.h"
#include "bug_shot/bug_shot.h"
#include "capture/capture_bar.h"
#include "capture/screenshot.h"
#include "commands/activity_commands.h"
#include "commands/ask_commands.h"
#include "commands/clip_commands.h"
#include "commands/cards.h"
#include "commands/clipboard_commands.h"
#include "commands/dictation_commands.h"
#include "commands/daylog_commands.h"
#include "commands/links.h"
#include "commands/meeting_join.h"
#include "commands/meetings.h"
#include "commands/quick_commands.h"
#include "commands/recording_commands.h"
#include "commands/screenlog_commands.h"
#include "commands/search_commands.h"
#include "commands/shell_commands.h"
#include "commands/shortcut_commands.h"
#include "commands/speech_commands.h"
#include "commands/store_commands.h"
#include "commands/web_app.h"
#include "commands/web_recording.h"
#include "updater/updater_app.h"
#include "windows/window_commands.h"

namespace vory::desktop {

std::shared_ptr<const CommandTable> command_table() {
  std::vector<Command> rows;
  // Each area adds the rows of the commands it serves.
  add_activity_commands(rows);
  add_ask_commands(rows);
  add_card_commands(rows);
  add_clipboard_commands(rows);
  add_clip_commands(rows);
  add_dictation_commands(rows);
  add_daylog_commands(rows);
  add_link_commands(rows);
  add_meeting_join_commands(rows);
  add_meeting_commands(rows);
  add_quick_commands(rows);
  add_recording_commands(rows);
  add_screenlog_commands(rows);
  add_search_commands(rows);
  add_shell_commands(rows);
  add_speech_commands(rows);
  add_store_commands(rows);
  add_web_app_commands(rows);
  add_shortcut_commands(rows);
  add_update_commands(rows);
  add_web_recording_commands(rows);
  add_capture_bar_commands(rows);
  add_screenshot_commands(rows);
  add_bug_logs_commands(rows);
  add_bug_shot_commands(rows);
  add_window_commands(rows);
  return std::make_shared<const CommandTable>(std::move(rows));
}

}  // namespace vory::desktop
