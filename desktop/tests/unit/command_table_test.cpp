// Walks every row of the program's command table.

#include "dispatch/command_table.h"

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ask/run.h"
#include "core_fixture.h"

namespace vory::desktop {
namespace {

using shell::Bytes;
using shell::Json;
using testing::DispatchHarness;
using testing::error_of;

// Every command the front end may invoke, with where it runs and its parameters in handler order:
// "key:kind" ("?" marks an optional one), "key:state" for the shell's managed objects, ":raw" for the
// payload taken as it came. A row of the program's table must match its entry here.
struct Expected {
  const char* name;
  Runs runs;
  const char* params;
};
const Expected kCommands[] = {
    {"kv_get", Runs::Inline, "core:state key:text"},
    {"kv_set", Runs::Inline, "core:state key:text value:text"},
    {"open_privacy_settings", Runs::Inline, "pane:text"},
    {"permissions_status", Runs::Inline, "core:state"},
    {"prefs_get", Runs::Inline, "core:state"},
    {"prefs_set", Runs::Inline, "core:state prefs:json"},
    {"request_accessibility", Runs::Inline, ""},
    {"request_microphone", Runs::Task, ""},
    {"pause_recording", Runs::Inline, "core:state"},
    {"recording_resume", Runs::Task, "core:state id:text title:text?"},
    {"resume_recording", Runs::Inline, "core:state"},
    {"sign_in", Runs::Inline, "core:state"},
    {"sign_out", Runs::Task, "core:state"},
    {"start_recording", Runs::Task, "core:state title:text?"},
    {"stop_recording", Runs::Task, "core:state"},
    {"app_placement", Runs::Inline, ""},
    {"autostart_set", Runs::Inline, "core:state enabled:boolean"},
    {"autostart_status", Runs::Inline, ""},
    {"log", Runs::Inline, "msg:text"},
    {"move_to_applications", Runs::Task, ""},
    {"quit_app", Runs::Inline, ""},
    {"snapshot", Runs::Inline, "core:state"},
    {"whats_new_show", Runs::Inline, "core:state"},
    {"open_link", Runs::Inline, "url:text"},
    {"tray_open_menubar_settings", Runs::Inline, ""},
    {"api_request", Runs::Task, "core:state method:text base:text path:text body:json?"},
    {"connect_app", Runs::Task, "core:state app:text toolkit:text?"},
    {"handoff_status", Runs::Inline, ""},
    {"open_web", Runs::Inline, "core:state path:text"},
    {"speech_catalog", Runs::Inline, "timeZone:text? locale:text?"},
    {"speech_model_download", Runs::Inline, ""},
    {"speech_model_retry", Runs::Inline, ""},
    {"speech_model_status", Runs::Inline, ""},
    {"speech_region_set", Runs::Inline, "region:text?"},
    {"card_action", Runs::Task, "core:state id:text action:text"},
    {"image_data", Runs::Task, "core:state url:text"},
    {"join_upcoming", Runs::Inline, "core:state key:text"},
    {"meeting_folders", Runs::Task, "core:state"},
    {"meeting_get", Runs::Task, "core:state id:text"},
    {"meeting_save_notes", Runs::Task, "core:state id:text html:text? text:text?"},
    {"meetings_list", Runs::Task, "core:state folder:text?"},
    {"notes_image_upload", Runs::Task, "core:state name:text? mime:text base64:text"},
    {"notes_inline_images", Runs::Task, "core:state html:text"},
    {"notification_join", Runs::Inline, "url:text"},
    {"meeting_slides", Runs::Task, "core:state id:text"},
    {"screenlog_day", Runs::Inline, "core:state date:text"},
    {"screenlog_items", Runs::Inline, "core:state days:integer?"},
    {"screenlog_month", Runs::Inline, "core:state from:text to:text"},
    {"screenlog_narrative", Runs::Inline, "core:state date:text"},
    {"screenlog_set_paused", Runs::Inline, "on:boolean"},
    {"screenlog_status", Runs::Inline, ""},
    {"screenlog_trail", Runs::Inline, "core:state date:text fromMs:integer toMs:integer"},
    {"activity_feed", Runs::Inline, "core:state limit:integer? beforeMs:integer?"},
    {"activity_report", Runs::Task,
     "core:state kind:text subject:text? to:text_list? attachments:text_list? threadId:text?"},
    {"activity_resolve", Runs::Task, "core:state id:text action:text"},
    {"app_icon", Runs::Task, "name:text bundle:text?"},
    {"bug_report_logs", Runs::Inline, "maxBytes:integer?"},
    {"daylog_clear", Runs::Inline, "core:state"},
    {"daylog_days", Runs::Inline, "core:state"},
    {"daylog_delete", Runs::Inline, "core:state date:text"},
    {"daylog_dir", Runs::Inline, "core:state"},
    {"daylog_get", Runs::Inline, "core:state date:text"},
    {"daylog_recent_apps", Runs::Task, "core:state"},
    {"daylog_reveal", Runs::Inline, "core:state"},
    {"daylog_saved", Runs::Inline, "core:state from:text to:text"},
    {"daylog_stretches", Runs::Inline, "core:state from:text to:text"},
    {"history_clear_stats", Runs::Inline, "core:state"},
    {"task_evidence", Runs::Inline, "core:state taskId:text?"},
    {"task_suggestion_resolve", Runs::Task, "core:state id:integer action:text"},
    {"voice_history_clear", Runs::Inline, "core:state"},
    {"file_locate", Runs::Task, "core:state path:text q:text"},
    {"file_open_at", Runs::Task, "core:state path:text line:integer? page:integer?"},
    {"pick_folder", Runs::Task, ""},
    {"search", Runs::Inline, "core:state q:text"},
    {"search_activity", Runs::Task, "core:state q:text"},
    {"search_activity_status", Runs::Inline, "core:state"},
    {"search_files", Runs::Task, "core:state q:text"},
    {"dictation_cancel", Runs::Inline, ""},
    {"dictation_delete", Runs::Inline, "core:state id:integer"},
    {"dictation_inserted", Runs::Inline, "core:state ok:boolean"},
    {"dictation_toggle", Runs::Task, ""},
    {"dictations", Runs::Inline, "core:state limit:integer? beforeMs:integer?"},
    {"dictations_clear", Runs::Inline, "core:state"},
    {"dictionary_get", Runs::Inline, "core:state"},
    {"dictionary_set", Runs::Inline, "core:state entries:json"},
    {"handsfree_card_action", Runs::Inline, "core:state id:text action:text"},
    {"clip_copy", Runs::Inline, "core:state id:integer"},
    {"clip_copy_image", Runs::Task, "core:state id:integer"},
    {"clip_delete", Runs::Inline, "core:state id:integer"},
    {"clip_file_bytes", Runs::Task, "core:state id:integer path:text"},
    {"clip_file_open", Runs::Inline, "core:state id:integer path:text reveal:boolean"},
    {"clip_file_thumb", Runs::Task, "core:state id:integer path:text size:integer?"},
    {"clip_image", Runs::Task, "core:state id:integer thumb:boolean"},
    {"clip_link_title", Runs::Task, "core:state id:integer"},
    {"clip_ocr_all", Runs::Inline, "core:state"},
    {"clip_origins", Runs::Inline, "core:state ids:json"},
    {"clip_pin", Runs::Inline, "core:state id:integer pinned:boolean"},
    {"clips", Runs::Inline, "core:state"},
    {"clips_clear", Runs::Inline, "core:state"},
    {"copy_text", Runs::Inline, "text:text"},
    {"ask_approve", Runs::Inline, "core:state jobs:state id:text runId:text decisions:json threadId:text?"},
    {"ask_cancel", Runs::Inline, "jobs:state id:text"},
    {"ask_context", Runs::Task, "core:state"},
    {"ask_ready", Runs::Inline, "core:state threadId:text? question:text artifact:boolean?"},
    {"ask_ready_clear", Runs::Inline, "core:state"},
    {"ask_send", Runs::Inline,
     "core:state jobs:state id:text message:text threadId:text? sources:text_list attachments:text_list?"},
    {"ask_top_apps", Runs::Task, "core:state"},
    {"attach_bytes", Runs::Task, "core:state name:text? mime:text? base64:text"},
    {"attach_clipboard_files", Runs::Task, ""},
    {"attach_dropped", Runs::Task, ""},
    {"attach_forget", Runs::Inline, "ids:text_list"},
    {"attach_upload", Runs::Task, "core:state id:text"},
    {"mail_send", Runs::Task, "core:state kind:text body:json attachments:text_list?"},
    {"calc", Runs::Task, "core:state q:text"},
    {"calc_paste", Runs::Task, "text:text"},
    {"favicon", Runs::Task, "core:state domain:text"},
    {"local_app_icon", Runs::Task, "core:state path:text"},
    {"local_apps", Runs::Task, ""},
    {"cards_height", Runs::Inline, "height:number"},
    {"cards_visible", Runs::Inline, "visible:boolean"},
    {"open_notes", Runs::Inline, "meetingId:text?"},
    {"panel_drag", Runs::Inline, "phase:text dx:number? dy:number?"},
    {"panel_geometry", Runs::Inline, ""},
    {"panel_hide", Runs::Inline, "fromBlur:boolean?"},
    {"panel_pending", Runs::Inline, ""},
    {"panel_set_size", Runs::Inline, "mode:text"},
    {"panel_show", Runs::Inline, "view:text params:json?"},
    {"panel_size", Runs::Inline, ""},
    {"set_strip_regions", Runs::Inline, "regions:json buttons:json"},
    {"strip_menu", Runs::Inline, "canStart:boolean? recording:text?"},
    {"strip_menu_close", Runs::Inline, "action:text?"},
    {"strip_menu_state", Runs::Inline, ""},
    {"strip_set_editing", Runs::Inline, "on:boolean"},
    {"bug_report_screenshot", Runs::Task, ""},
    {"capture_bar_hide", Runs::Inline, ""},
    {"capture_bar_show", Runs::Inline, ""},
    {"capture_capabilities", Runs::Inline, ""},
    {"capture_screenshot", Runs::Task, "core:state"},
    {"capture_select_done", Runs::Inline, "selection:json"},
    {"capture_select_frame", Runs::Inline, ""},
    {"capture_select_ready", Runs::Inline, ""},
    {"capture_video_start", Runs::Task, "core:state windowId:integer?"},
    {"capture_video_stop", Runs::Task, "core:state"},
    {"capture_video_web_chunk", Runs::Inline, ":raw"},
    {"capture_video_web_end", Runs::Inline, ""},
    {"capture_video_web_failed", Runs::Inline, "core:state"},
    {"capture_video_web_started", Runs::Inline, "core:state title:text?"},
    {"check_for_update", Runs::Task, ""},
    {"install_update", Runs::Task, "confirm:boolean?"},
    {"set_update_channel", Runs::Task, "channel:text"},
    {"update_status", Runs::Inline, ""},
};

std::string kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "text";
    case ArgKind::Integer:
      return "integer";
    case ArgKind::Number:
      return "number";
    case ArgKind::Boolean:
      return "boolean";
    case ArgKind::TextList:
      return "text_list";
    case ArgKind::Json:
      return "json";
    case ArgKind::State:
      return "state";
    case ArgKind::RawPayload:
      return "raw";
  }
  return "?";
}

std::string describe(const Command& row) {
  std::ostringstream out;
  bool first = true;
  for (const ArgInfo& a : row.args()) {
    if (!first) out << ' ';
    first = false;
    out << a.key << ':' << kind_name(a.kind) << (a.optional ? "?" : "");
  }
  return out.str();
}

Json valid_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "x";
    case ArgKind::Integer:
      return 1;
    case ArgKind::Number:
      return 1.5;
    case ArgKind::Boolean:
      return true;
    case ArgKind::TextList:
      return Json::array({"x"});
    default:
      return Json::object();
  }
}

Json wrong_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return 5;
    case ArgKind::Integer:
      return 3.5;
    case ArgKind::Number:
      return "x";
    case ArgKind::Boolean:
      return "x";
    case ArgKind::TextList:
      return "x";
    default:
      return nullptr;
  }
}

bool keyed(const ArgInfo& a) { return a.kind != ArgKind::State && a.kind != ArgKind::RawPayload; }

// Registers every managed object that the table's rows take; an area whose rows take a new kind of
// state adds it here.
void manage_states(shell::Shell& shell, testing::CoreFixture& core) {
  core.manage(shell);
  shell.manage(std::make_shared<core::AskJobs>());
}

TEST(CommandTable, EveryRowMatchesItsCommand) {
  std::map<std::string, const Expected*> expected;
  for (const Expected& e : kCommands) expected.emplace(e.name, &e);
  ASSERT_EQ(expected.size(), 151u);

  auto table = command_table();
  for (const Command& row : table->rows()) {
    SCOPED_TRACE(row.name());
    auto it = expected.find(row.name());
    ASSERT_NE(it, expected.end()) << "not a command of the front end";
    EXPECT_EQ(row.runs(), it->second->runs);
    EXPECT_EQ(describe(row), it->second->params);
  }
}

TEST(CommandTable, EveryRowAnswersArgumentFailuresWithTheirTexts) {
  auto table = command_table();
  // The harness needs its own table; build it from the same rows.
  DispatchHarness harness([&] {
    std::vector<Command> copy(table->rows().begin(), table->rows().end());
    return copy;
  }());
  testing::CoreFixture core;
  manage_states(harness.shell(), core);

  for (const Command& row : table->rows()) {
    SCOPED_TRACE(row.name());
    const auto& args = row.args();
    bool any_keyed = false;
    bool raw = false;
    for (const ArgInfo& a : args) any_keyed |= keyed(a), raw |= a.kind == ArgKind::RawPayload;

    Json before = Json::object();  // valid values for the parameters before the one under test
    for (const ArgInfo& a : args) {
      if (!keyed(a)) continue;
      const std::string key(a.key);
      if (!a.optional) {
        EXPECT_EQ(error_of(harness.call(row.name(), before)),
                  invalid_args_text(key, row.name(), missing_key_reason(row.name(), key)))
            << "missing " << key;
      }
      if (a.kind != ArgKind::Json) {
        Json payload = before;
        payload[key] = wrong_value(a.kind);
        EXPECT_EQ(
            error_of(harness.call(row.name(), payload)).rfind(invalid_args_text(key, row.name(), "invalid type: "), 0),
            0u)
            << "wrong type for " << key;
      }
      before[key] = valid_value(a.kind);
    }
    if (any_keyed && !raw) {
      std::string first;
      for (const ArgInfo& a : args)
        if (keyed(a)) {
          first = a.key;
          break;
        }
      EXPECT_EQ(error_of(harness.call(row.name(), Bytes{1, 2})), bytes_payload_text(row.name(), first));
    }
    // A name that differs only in case goes back to the shell.
    std::string upper = row.name();
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(error_of(harness.call(upper)), "Command " + upper + " not found");
  }
}

}  // namespace
}  // namespace vory::desktop
