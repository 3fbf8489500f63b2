#include "commands/activity_commands.h"

#include <fmt/format.h>

#include <utility>

#include "activity/actions.h"
#include "activity/feed.h"
#include "app/panel_entry.h"
#include "core_state.h"
#include "net/api.h"
#include "runtime/runtime.h"
#include "task_activity/actions.h"
#include "task_activity/suggest.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kMailSent = "mail_sent";
constexpr std::size_t kSubjectChars = 300;
constexpr std::size_t kRecipientsMax = 50;
constexpr std::size_t kAttachmentsMax = 50;

std::vector<std::string> first(std::optional<std::vector<std::string>> list, std::size_t n) {
  if (!list) return {};
  if (list->size() > n) list->resize(n);
  return std::move(*list);
}

shell::Response activity_report(const CommandCall&, Core& core, std::string kind, std::optional<std::string> subject,
                                std::optional<std::vector<std::string>> to,
                                std::optional<std::vector<std::string>> attachments,
                                std::optional<std::string> /*thread_id: read for its type only*/) {
  if (kind != kMailSent) return shell::Response::err(fmt::format("Unknown activity {}.", kind));
  core::MailEvidence mail{core::utf8_prefix(subject.value_or(""), kSubjectChars), first(std::move(to), kRecipientsMax),
                          first(std::move(attachments), kAttachmentsMax)};
  std::shared_ptr<core::Runtime> rt = core.runtime_handle();
  asio::any_io_executor ex = rt->services().executor;
  spawn_detached(ex, core::task_suggest_pass(std::move(rt), core::EvidenceSource(std::move(mail))));
  return shell::Response::ok(nullptr);
}

asio::awaitable<shell::Response> task_suggestion_resolve(const CommandCall&, Core& core, std::int64_t id,
                                                         std::string action) {
  auto run = core::task_suggestion_apply_action(core.runtime_handle(), id, std::move(action));
  std::optional<std::string> failure = co_await std::move(run);
  if (failure) co_return shell::Response::err(std::move(*failure));
  co_return shell::Response::ok(nullptr);
}

asio::awaitable<shell::Response> activity_resolve(const CommandCall& call, Core& core, std::string id,
                                                  std::string action) {
  std::shared_ptr<core::Runtime> rt = core.runtime_handle();
  if (action == "open") {
    std::optional<core::ActivityFeedItem> item = core::activity_item_get(rt->store(), id, rt->clock().now_ms());
    if (!item) co_return shell::Response::err(std::string(core::kItemGone));
    if (item->meeting_id) panel_open_notes(call.shell, item->meeting_id);
    co_return shell::Response::ok(core::activity_feed_item_json(*item));
  }
  auto run = core::activity_apply_action(rt, std::move(id), std::move(action));
  core::ActivityAnswer answer = co_await std::move(run);
  if (std::string* failure = std::get_if<std::string>(&answer)) co_return shell::Response::err(std::move(*failure));
  co_return shell::Response::ok(core::activity_feed_item_json(std::get<core::ActivityFeedItem>(answer)));
}

Json activity_feed(const CommandCall&, Core& core, std::optional<std::uint64_t> limit,
                   std::optional<std::int64_t> before_ms) {
  core::Runtime& rt = core.runtime();
  Json out = Json::array();
  for (const core::ActivityFeedItem& item : core::activity_feed(rt.store(), limit, before_ms, rt.clock().now_ms()))
    out.push_back(core::activity_feed_item_json(item));
  return out;
}

shell::Response task_evidence(const CommandCall&, Core& core, std::optional<std::string> task_id) {
  try {
    return shell::Response::ok(core::task_evidence_open_json(core.store(), task_id));
  } catch (const std::exception&) {
    return shell::Response::err("Couldn't read the activity.");
  }
}

}  // namespace

void add_activity_commands(std::vector<Command>& rows) {
  rows.push_back(command("activity_feed", Runs::Inline, activity_feed, arg::state<Core>("core"),
                         arg::optional(arg::integer<std::uint64_t>("limit")), arg::optional(arg::integer("beforeMs"))));
  rows.push_back(command("activity_report", Runs::Task, activity_report, arg::state<Core>("core"), arg::text("kind"),
                         arg::optional(arg::text("subject")), arg::optional(arg::text_list("to")),
                         arg::optional(arg::text_list("attachments")), arg::optional(arg::text("threadId"))));
  rows.push_back(command("activity_resolve", Runs::Task, activity_resolve, arg::state<Core>("core"), arg::text("id"),
                         arg::text("action")));
  rows.push_back(command("task_evidence", Runs::Inline, task_evidence, arg::state<Core>("core"),
                         arg::optional(arg::text("taskId"))));
  rows.push_back(command("task_suggestion_resolve", Runs::Task, task_suggestion_resolve, arg::state<Core>("core"),
                         arg::integer("id"), arg::text("action")));
}

}  // namespace vory::desktop
