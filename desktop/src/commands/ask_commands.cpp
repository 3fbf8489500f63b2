#include "commands/ask_commands.h"

#include <malloc.h>
#include <unistd.h>

#include <future>
#include <map>
#include <utility>

#include "ask/context.h"
#include "ask/ready.h"
#include "ask/run.h"
#include "attachments/intake.h"
#include "attachments/upload.h"
#include "capture/screenshot.h"
#include "commands/allow_list.h"
#include "commands/sentences.h"
#include "daylog/daylog.h"
#include "frontmost.h"
#include "layers.h"
#include "settings/prefs.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kPanel = "panel";
constexpr std::string_view kAttachmentGone = "An attached file is gone. Add it again.";
constexpr std::string_view kScreenshotGone = "That screenshot is gone. Take it again.";
constexpr std::chrono::milliseconds kClipboardLimit{2000};

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

core::AskEmitter panel_emitter(shell::Shell& shell) {
  return [&shell](core::AskEvent e) { shell.emit_to(kPanel, core::kAskEventName, core::ask_event_json(std::move(e))); };
}

std::optional<core::FrontmostWindow> front_window(bool with_title) {
  std::optional<input::FrontmostApp> app = input::frontmost_app(with_title);
  if (!app) return std::nullopt;
  return core::FrontmostWindow{app->app_id, app->name, app->title, app->pid};
}

// The X11 layers are made once and connect when first used; without a display they find nothing.
platform::WindowList& window_list() {
  static const std::shared_ptr<platform::WindowList> list = platform::make_x11_window_list();
  return *list;
}
platform::WindowCapture& window_capture() {
  static const std::shared_ptr<platform::WindowCapture> capture = platform::make_x11_window_capture();
  return *capture;
}

std::vector<std::string> excluded_apps(core::Store& store) {
  return core::load_prefs_or_default(store).screen_activity_excluded;
}

std::filesystem::path attachments_folder(const Core& core) { return core.runtime().data_dir() / "attachments"; }

// ---- questions ---------------------------------------------------------------------------------------

shell::Response ask_send(const CommandCall& call, Core& core, core::AskJobs& jobs, std::string id, std::string message,
                         std::optional<std::string> thread_id, std::vector<std::string> sources,
                         std::optional<std::vector<std::string>> attachments) {
  const core::AskEmitter emit = panel_emitter(call.shell);
  std::optional<core::ApiClient> account = core.runtime().account().account_context();
  if (!account) {
    emit(core::AskEvent::error(id, core::AskErrorKind::not_signed_in));
    return shell::Response::ok(Json(nullptr));
  }
  std::vector<std::string> kept;
  std::vector<std::string> shots;
  for (std::string& a : attachments.value_or(std::vector<std::string>{})) {
    (a.size() >= 4 && a.starts_with("att-") ? kept : shots).push_back(std::move(a));
  }
  for (const std::string& a : kept) {
    if (!core.attachments().contains(a)) return shell::Response::err(std::string(kAttachmentGone));
  }
  std::vector<core::AskPicture> pictures;
  for (const std::string& s : shots) {
    std::optional<ScreenshotEntry> entry = ScreenshotRegistry::find(s);
    std::optional<std::string> bytes = entry ? core::attachment_read_file(entry->path) : std::nullopt;
    if (!bytes) return shell::Response::err(std::string(kScreenshotGone));
    pictures.push_back(core::AskPicture{std::move(*bytes), entry->mime});
  }

  const core::Prefs prefs = core::load_prefs_or_default(core.store());
  core::AskRunInputs in;
  in.id = id;
  in.emit = emit;
  in.account = std::move(*account);
  in.want_windows = core::ask_mentions_open_windows(message);
  in.message = std::move(message);
  in.thread_id = std::move(thread_id);
  in.sources = std::move(sources);
  in.meeting_id = core.runtime().status().recording.session_id;
  in.kept_attachments = std::move(kept);
  in.pictures = std::move(pictures);
  in.want_capture = prefs.ask_sees_screen;
  in.store = core.attachments_handle();
  in.blocking = core.runtime().services().blocking_pool;
  in.capture = [excluded = prefs.screen_activity_excluded,
                app_id = call.shell.app_info().identifier](bool want_windows) {
    core::AskScreenLayers layers;
    layers.front = front_window(false);
    layers.windows = &window_list();
    layers.capture = &window_capture();
    layers.excluded = excluded;
    layers.own_pid = own_pid();
    layers.own_app_id = app_id;
    return core::ask_capture_behind(layers, want_windows);
  };
  jobs.start(id, spawn_abortable(core.runtime().services().executor, core::ask_run(std::move(in))));
  return shell::Response::ok(Json(nullptr));
}

// The decisions as the shell's argument decoding takes a map of texts.
std::map<std::string, std::string> read_decisions(const CommandCall& call, const Json& value) {
  if (!value.is_object()) {
    throw ArgError(invalid_args_text("decisions", call.command, invalid_type_reason(value, "a map")));
  }
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) {
      throw ArgError(invalid_args_text("decisions", call.command, invalid_type_reason(*it, "a string")));
    }
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

shell::Response ask_approve(const CommandCall& call, Core& core, core::AskJobs& jobs, std::string id,
                            std::string run_id, Json decisions_json, std::optional<std::string> thread_id) {
  std::map<std::string, std::string> decisions;
  try {
    decisions = read_decisions(call, decisions_json);
  } catch (const ArgError& e) {
    return shell::Response::err(e.what());
  }
  const core::AskEmitter emit = panel_emitter(call.shell);
  std::optional<core::ApiClient> account = core.runtime().account().account_context();
  if (!account) {
    emit(core::AskEvent::error(id, core::AskErrorKind::not_signed_in));
    return shell::Response::ok(Json(nullptr));
  }
  if (!core::ask_decisions_allowed(decisions)) return shell::Response::err(std::string(core::kSentenceNotAllowed));
  core::AskApprovalInputs in{
      id, emit, std::move(*account), std::move(run_id), std::move(decisions), std::move(thread_id)};
  jobs.start(id, spawn_abortable(core.runtime().services().executor, core::ask_approval_run(std::move(in))));
  return shell::Response::ok(Json(nullptr));
}

void ask_cancel(const CommandCall&, core::AskJobs& jobs, std::string id) { jobs.cancel(id); }

void ask_ready(const CommandCall& call, Core& core, std::optional<std::string> thread_id, std::string question,
               std::optional<bool> artifact) {
  const Json payload =
      core::ask_ready(core.runtime(), core.ask_ready_last(), thread_id, question, artifact.value_or(false));
  call.shell.emit("ask:ready", payload);
}

void ask_ready_clear(const CommandCall&, Core& core) {
  core::ask_ready_remove_last(core.runtime(), core.ask_ready_last());
}

asio::awaitable<shell::Response> ask_context(const CommandCall&, Core& core) {
  std::vector<std::string> excluded = excluded_apps(core.store());
  auto read = [excluded = std::move(excluded)] {
    return core::ask_context_read(front_window(true), window_list().titled_windows(), excluded, own_pid());
  };
  std::optional<core::AskContext> context;
  try {
    context = co_await run_blocking(core.runtime().services().blocking_pool, std::move(read));
  } catch (const std::exception&) {
    log::warn_caught("vory_desktop_lib::commands", "reading the screen context");
    context.reset();
  }
  co_return shell::Response::ok(Json(core::ask_context_json(context)));
}

asio::awaitable<shell::Response> ask_top_apps(const CommandCall&, Core& core) {
  if (!core::daylog_screen_activity_enabled(core.store())) co_return shell::Response::ok(Json::array());
  auto read = [dir = core.runtime().data_dir(), now = core.runtime().clock().now_ms()] {
    return core::ask_top_apps_read(dir, now);
  };
  std::vector<core::TopApp> apps;
  try {
    apps = co_await run_blocking(core.runtime().services().blocking_pool, std::move(read));
  } catch (const std::exception&) {
    log::warn_caught("vory_desktop_lib::commands", "reading the most used apps");
    apps.clear();
  }
  co_return shell::Response::ok(Json(core::top_apps_json(apps)));
}

// Large passing buffers (a pasted file's text, a file on its way up, a mail's encoded files) go back to
// the system once a command is done with them: glibc keeps freed room of that size in its heap.
void release_freed_memory() { ::malloc_trim(0); }

// ---- mail --------------------------------------------------------------------------------------------

asio::awaitable<shell::Response> mail_send(const CommandCall&, Core& core, std::string kind, Json body,
                                           std::optional<std::vector<std::string>> attachments) {
  static const std::map<std::string, std::string, std::less<>> kPaths = {
      {"new", "/api/v1/compose/compose"}, {"reply", "/api/v1/email/send"}, {"draft", "/api/v1/drafts/"}};
  auto path = kPaths.find(kind);
  if (path == kPaths.end()) co_return shell::Response::err(std::string(core::kSentenceNotAllowed));
  const RequestCheck check = api_request_path_allowed("POST", "chat", path->second);
  if (!check.allowed()) co_return shell::Response::err(std::string(check.refusal()));
  std::optional<core::ApiClient> account = core.runtime().account().account_context();
  if (!account) co_return shell::Response::err(std::string(core::kSentenceSignIn));
  if (!body.is_object()) co_return shell::Response::err(std::string(core::kSentenceNotAllowed));

  nlohmann::json plain = nlohmann::json(std::move(body));
  std::string text;
  if (attachments) {
    auto build = [&store = core.attachments(), ids = *attachments, fields = std::move(plain)] {
      return core::mail_request_body(store, ids, fields);
    };
    std::variant<std::string, core::MailRefusal> built;
    try {
      built = co_await run_blocking(core.runtime().services().blocking_pool, std::move(build));
    } catch (const std::exception&) {
      log::warn_caught("vory_desktop_lib::commands", "encoding the mail's attachments");
      co_return shell::Response::err("Couldn't read the attachments.");
    }
    if (auto* refusal = std::get_if<core::MailRefusal>(&built))
      co_return shell::Response::err(std::move(refusal->sentence));
    text = std::get<std::string>(std::move(built));
  } else {
    text = core::json_compact(plain);
  }

  core::HttpRequest request =
      core::api_request_builder(*account, "POST", core.runtime().endpoints().chat_url + path->second);
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = std::chrono::seconds(180);
  request.body = std::move(text);
  core::ApiReply reply;
  try {
    auto send = account->http->send(std::move(request));
    core::HttpResponse response = co_await std::move(send);
    reply = core::ApiReply{response.status, response.text()};
  } catch (const core::ApiError& e) {
    release_freed_memory();
    co_return shell::Response::err(commands_error_sentence(e));
  }
  release_freed_memory();
  if (reply.status == 400) {
    co_return shell::Response::err(commands_error_detail(reply.body).value_or("Mail refused an attachment."));
  }
  if (reply.status == 413) {
    co_return shell::Response::err("The attachments are too large to send (25 MB a file, 50 MB in all).");
  }
  core::CommandAnswer answer = commands_backend_error_text(reply.status, std::move(reply.body));
  if (answer.value) co_return shell::Response::ok(Json(std::move(*answer.value)));
  co_return shell::Response::err(std::move(answer.sentence));
}

// ---- attachments -------------------------------------------------------------------------------------

// A text argument read in place, valid while the command runs (its payload lives as long): a copy of a
// 35 MB paste would be one more of them alive.
std::string_view read_text_in_place(const ArgSource& src, std::string_view key, const Json& value) {
  if (!value.is_string()) args_detail::fail_type(src, key, value, "a string");
  return value.get_ref<const std::string&>();
}
using TextInPlaceArg = BasicArg<std::string_view, ArgKind::Text, &read_text_in_place>;

Json attachments_json(const std::vector<core::Attachment>& records) {
  Json out = Json::array();
  for (const core::Attachment& a : records) out.push_back(core::attachment_json(a));
  return out;
}

asio::awaitable<shell::Response> attach_bytes(const CommandCall&, Core& core, std::optional<std::string> name,
                                              std::optional<std::string> mime, std::string_view base64) {
  std::string_view error;
  std::optional<std::string> bytes = core::attach_decode_base64(base64, error);
  if (!bytes) co_return shell::Response::err(std::string(error));
  const std::string given = name.value_or("");
  std::string type = core::choose_mime(given, mime ? std::optional<std::string_view>(*mime) : std::nullopt);
  std::string display = core::display_name(given, type);
  auto keep = [&store = core.attachments(), bytes = std::move(*bytes), display = std::move(display),
               type = std::move(type), folder = attachments_folder(core)]() mutable {
    return core::keep_bytes(store, std::move(bytes), std::move(display), std::move(type), folder);
  };
  std::variant<core::Attachment, std::string> kept;
  try {
    kept = co_await run_blocking(core.runtime().services().blocking_pool, std::move(keep));
  } catch (const std::exception&) {
    log::warn_caught("vory_desktop_lib::commands", "keeping pasted bytes");
    co_return shell::Response::err(std::string(core::kAttachCantKeep));
  }
  release_freed_memory();
  if (auto* sentence = std::get_if<std::string>(&kept)) co_return shell::Response::err(std::move(*sentence));
  co_return shell::Response::ok(Json(core::attachment_json(std::get<core::Attachment>(kept))));
}

asio::awaitable<shell::Response> attach_path_list(std::shared_ptr<Core> core,
                                                  std::vector<std::filesystem::path> paths) {
  if (paths.empty()) co_return shell::Response::ok(Json::array());
  const asio::any_io_executor blocking = core->runtime().services().blocking_pool;
  auto intake = [core, paths = std::move(paths)] { return core::attach_paths(core->attachments(), paths); };
  std::vector<core::Attachment> records;
  try {
    records = co_await run_blocking(blocking, std::move(intake));
  } catch (const std::exception&) {
    log::warn_caught("vory_desktop_lib::commands", "taking in dropped or copied files");
    records.clear();
  }
  co_return shell::Response::ok(attachments_json(records));
}

asio::awaitable<shell::Response> attach_dropped(const CommandCall& call) {
  std::shared_ptr<Core> core = managed_core(call.shell, call.command);
  std::vector<std::filesystem::path> paths = core->dropped_paths().take();
  auto run = attach_path_list(core, std::move(paths));
  co_return co_await std::move(run);
}

// The clipboard's files: a text/uri-list, else GNOME's copied-files list; only local file:// URIs.
std::vector<std::filesystem::path> read_clipboard_files() {
  std::shared_ptr<platform::Clipboard> clipboard = input::input_layers().clipboard;
  if (!clipboard) return {};
  try {
    const std::vector<std::string> targets = clipboard->targets();
    auto offered = [&](std::string_view t) { return std::find(targets.begin(), targets.end(), t) != targets.end(); };
    if (offered("text/uri-list")) {
      if (auto text = clipboard->read("text/uri-list")) return core::clipboard_file_paths(*text, false);
    }
    if (offered("x-special/gnome-copied-files")) {
      if (auto text = clipboard->read("x-special/gnome-copied-files")) return core::clipboard_file_paths(*text, true);
    }
  } catch (const platform::ClipboardError& e) {
    log::info("vory_desktop_lib::commands", "clipboard files: {}", e.what());
  }
  return {};
}

// The read on a thread of its own, waited for at most 2 s: a clipboard owner that is slow to answer
// leaves the thread to Core rather than holding the command. The clipboard's own time limits end it.
std::optional<std::vector<std::filesystem::path>> read_clipboard_files_bounded(const Core& core) {
  auto promise = std::make_shared<std::promise<std::vector<std::filesystem::path>>>();
  std::future<std::vector<std::filesystem::path>> future = promise->get_future();
  core.helper_threads().spawn("vory-clip-files", [promise] {
    try {
      promise->set_value(read_clipboard_files());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(kClipboardLimit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

asio::awaitable<shell::Response> attach_clipboard_files(const CommandCall& call) {
  std::shared_ptr<Core> core = managed_core(call.shell, call.command);
  if (!core) co_return shell::Response::err("Couldn't read the clipboard");
  asio::any_io_executor blocking = core->runtime().services().blocking_pool;
  auto read = [core] { return read_clipboard_files_bounded(*core); };
  std::optional<std::vector<std::filesystem::path>> paths;
  try {
    paths = co_await run_blocking(blocking, std::move(read));
  } catch (const std::exception&) {
    log::warn_caught("vory_desktop_lib::commands", "reading the clipboard's files");
    paths.reset();
  }
  if (!paths) co_return shell::Response::err("Couldn't read the clipboard");
  auto run = attach_path_list(core, std::move(*paths));
  co_return co_await std::move(run);
}

asio::awaitable<shell::Response> attach_upload(const CommandCall&, Core& core, std::string id) {
  std::optional<core::ApiClient> account = core.runtime().account().account_context();
  if (!account) co_return shell::Response::err("Sign in to attach files");
  auto upload =
      core::upload_attachment(std::move(*account), core.attachments(), id, core.runtime().services().blocking_pool);
  core::AttachmentUploadResult result = co_await std::move(upload);
  release_freed_memory();
  if (auto* file_id = std::get_if<std::string>(&result)) co_return shell::Response::ok(Json(*file_id));
  co_return shell::Response::err(core::attachment_upload_sentence(result));
}

void attach_forget(const CommandCall& call, std::vector<std::string> ids) {
  managed_core(call.shell, call.command)->attachments().forget(ids);
}

}  // namespace

void attach_drop_recorder(shell::Shell& shell, std::string_view window) {
  shell.listen_window(window, [&shell](shell::WindowEvent& e) {
    if (e.kind != shell::WindowEvent::Kind::FileDrop) return;
    // Before set-up has made Core there is no question to attach them to: the drop is refused, said
    // in the log, and not held for a later question.
    std::shared_ptr<Core> core = shell.try_state<Core>();
    if (!core) {
      log::info("vory_desktop_lib::commands", "a file drop before set-up is refused ({} paths)", e.paths.size());
      return;
    }
    core->dropped_paths().set(std::vector<std::filesystem::path>(e.paths.begin(), e.paths.end()));
  });
}

void add_ask_commands(std::vector<Command>& rows) {
  rows.push_back(command("ask_send", Runs::Inline, ask_send, arg::state<Core>("core"),
                         arg::state<core::AskJobs>("jobs"), arg::text("id"), arg::text("message"),
                         arg::optional(arg::text("threadId")), arg::text_list("sources"),
                         arg::optional(arg::text_list("attachments"))));
  rows.push_back(command("ask_approve", Runs::Inline, ask_approve, arg::state<Core>("core"),
                         arg::state<core::AskJobs>("jobs"), arg::text("id"), arg::text("runId"), arg::json("decisions"),
                         arg::optional(arg::text("threadId"))));
  rows.push_back(command("ask_cancel", Runs::Inline, ask_cancel, arg::state<core::AskJobs>("jobs"), arg::text("id")));
  rows.push_back(command("ask_ready", Runs::Inline, ask_ready, arg::state<Core>("core"),
                         arg::optional(arg::text("threadId")), arg::text("question"),
                         arg::optional(arg::boolean("artifact"))));
  rows.push_back(command("ask_ready_clear", Runs::Inline, ask_ready_clear, arg::state<Core>("core")));
  rows.push_back(command("ask_context", Runs::Task, ask_context, arg::state<Core>("core")));
  rows.push_back(command("ask_top_apps", Runs::Task, ask_top_apps, arg::state<Core>("core")));
  rows.push_back(command("mail_send", Runs::Task, mail_send, arg::state<Core>("core"), arg::text("kind"),
                         arg::json("body"), arg::optional(arg::text_list("attachments"))));
  rows.push_back(command("attach_bytes", Runs::Task, attach_bytes, arg::state<Core>("core"),
                         arg::optional(arg::text("name")), arg::optional(arg::text("mime")),
                         Required<TextInPlaceArg>{{"base64"}}));
  rows.push_back(command("attach_dropped", Runs::Task, attach_dropped));
  rows.push_back(command("attach_clipboard_files", Runs::Task, attach_clipboard_files));
  rows.push_back(command("attach_upload", Runs::Task, attach_upload, arg::state<Core>("core"), arg::text("id")));
  rows.push_back(command("attach_forget", Runs::Inline, attach_forget, arg::text_list("ids")));
}

}  // namespace vory::desktop
