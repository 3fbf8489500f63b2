#include "commands/meetings.h"

#include <utility>
#include <variant>

#include "ask/upload.h"
#include "commands/sentences.h"
#include "meetings/notes.h"
#include "meetings/records.h"
#include "net/api.h"
#include "snapshots/slides.h"
#include "vory/base/runtime.h"

namespace vory::desktop {
namespace {

using core::ApiClient;
using core::ApiError;

shell::Response say(std::string_view sentence) { return shell::Response::err(std::string(sentence)); }
shell::Response say_error(const ApiError& error) { return shell::Response::err(commands_error_sentence(error)); }

std::optional<ApiClient> account_of(Core& core) { return core.runtime().account().account_context(); }

// GETs a route below the API address; the failure's sentence when it fails. An ordered_json body keeps the
// backend's member order.
template <typename J = nlohmann::json>
asio::awaitable<std::pair<std::optional<J>, std::optional<shell::Response>>> get(ApiClient client, std::string route) {
  try {
    J body;
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      body = co_await core::api_get_ordered_json(std::move(client), std::move(route));
    } else {
      body = co_await core::api_get_json(std::move(client), std::move(route));
    }
    co_return std::pair{std::optional<J>(std::move(body)), std::optional<shell::Response>()};
  } catch (const ApiError& e) {
    co_return std::pair{std::optional<J>(), std::optional<shell::Response>(say_error(e))};
  }
}

}  // namespace

asio::awaitable<shell::Response> meetings_list(const CommandCall&, Core& core, std::optional<std::string> folder) {
  std::optional<ApiClient> account = account_of(core);
  if (!account) co_return say(kSignInFirst);
  std::string route;
  if (folder && !folder->empty()) {
    if (!core::meeting_identifier_ok(*folder, false)) {
      co_return say_error(ApiError::missing_route(std::string(core::kBadFolderId)));
    }
    route = "/api/v1/intelligence/meetings?folder_id=" + *folder + "&include_transcript=false";
  } else {
    route = "/api/v1/intelligence/meetings?include_transcript=false&limit=" + std::to_string(core::kMeetingsListMax);
  }
  auto [body, failed] = co_await get(std::move(*account), std::move(route));
  if (failed) co_return std::move(*failed);
  co_return shell::Response::ok(core::meetings_list_reply(*body));
}

asio::awaitable<shell::Response> meeting_folders(const CommandCall&, Core& core) {
  std::optional<ApiClient> account = account_of(core);
  if (!account) co_return say(kSignInFirst);
  auto [body, failed] = co_await get(std::move(*account), "/api/v1/folders/");
  if (failed) co_return std::move(*failed);
  co_return shell::Response::ok(core::meeting_folders_reply(*body));
}

asio::awaitable<shell::Response> meeting_get(const CommandCall&, Core& core, std::string id) {
  std::optional<ApiClient> account = account_of(core);
  if (!account) co_return say(kSignInFirst);
  const std::int64_t now_ms = core.runtime().clock().now_ms();
  if (!core::meeting_identifier_ok(id, false)) {
    co_return say_error(ApiError::missing_route(std::string(core::kBadMeetingId)));
  }
  auto [body, failed] =
      co_await get<nlohmann::ordered_json>(std::move(*account), "/api/v1/intelligence/meetings/" + id);
  if (failed) co_return std::move(*failed);
  std::optional<nlohmann::ordered_json> detail = core::meeting_detail_reply(*body, now_ms);
  if (!detail) co_return say_error(ApiError::network("meeting json had no id"));
  co_return shell::Response::ok(std::move(*detail));
}

asio::awaitable<shell::Response> meeting_save_notes(const CommandCall&, Core& core, std::string id,
                                                    std::optional<std::string> html, std::optional<std::string> text) {
  std::optional<ApiClient> account = account_of(core);
  if (!account) co_return say(kSignInFirst);
  if (!html && !text) co_return say(kNothingToSave);
  std::string notes = html ? std::move(*html) : core::meeting_notes_from_text(*text);
  std::optional<shell::Response> failed;
  try {
    co_await core::meetings_save_notes(std::move(*account), std::move(id), std::move(notes));
  } catch (const ApiError& e) {
    // The size refusal has a sentence of its own; everything else reads as any backend failure.
    failed = core::notes_refusal_is(e, core::kNotesTooLarge) ? say(kNotesTooLargeSentence) : say_error(e);
  }
  if (failed) co_return std::move(*failed);
  co_return shell::Response::ok(Json(nullptr));
}

asio::awaitable<shell::Response> notes_inline_images(const CommandCall&, Core& core, std::string html) {
  std::optional<ApiClient> account = account_of(core);
  if (!account) co_return say(kSignInFirst);
  std::string out = co_await core::notes_inline_images(std::move(*account), std::move(html));
  co_return shell::Response::ok(Json(std::move(out)));
}

asio::awaitable<shell::Response> image_data(const CommandCall&, Core& core, std::string url) {
  std::optional<ApiClient> account = account_of(core);
  if (!account) co_return say(kSignInFirst);
  std::optional<shell::Response> failed;
  std::string data_url;
  try {
    data_url = co_await core::notes_image_fetch(std::move(*account), std::move(url));
  } catch (const ApiError& e) {
    // Every refusal of the fetch, and a 403 or 404, mean the same to the user: the image is gone.
    failed = e.kind() == ApiError::Kind::MissingRoute ? say(kImageUnavailable) : say_error(e);
  }
  if (failed) co_return std::move(*failed);
  co_return shell::Response::ok(Json(std::move(data_url)));
}

asio::awaitable<shell::Response> notes_image_upload(const CommandCall&, Core& core, std::optional<std::string> name,
                                                    std::string mime, std::string base64) {
  std::optional<ApiClient> account = account_of(core);
  if (!account) co_return say(kSignInFirst);
  std::optional<std::string> type = core::notes_upload_mime(mime);
  if (!type) co_return say(kCantStoreType);
  // Refused before decoding, so an oversized text never costs a second copy.
  if (base64.size() > core::kUploadBase64Max) co_return say(kFileOver25);
  std::optional<std::string> bytes = core::notes_upload_decode(base64);
  base64.clear();
  if (!bytes) co_return say(kCouldntReadFile);
  if (bytes->size() > core::kUploadBytesMax) co_return say(kFileTooLarge);
  std::optional<std::string> src;
  if (core::notes_image_mime(*type)) src = core::notes_image_data_url(*type, *bytes);

  core::AskUploadResult uploaded =
      co_await core::ask_upload_file(*account, std::move(name), *type, std::move(*bytes), /*share_with_org=*/true);
  if (const auto* kind = std::get_if<core::AskErrorKind>(&uploaded)) {
    switch (*kind) {
      case core::AskErrorKind::unauthorized:
        co_return say(kSignInExpired);
      case core::AskErrorKind::timeout:
      case core::AskErrorKind::network_error:
        co_return say(kCantReach);
      case core::AskErrorKind::attachment_too_large:
        co_return say(kFileTooLarge);
      default:
        break;
    }
    co_return say(kCouldntUpload);
  }
  std::string& file_id = std::get<std::string>(uploaded);
  std::string reference = "/api/v1/files/" + file_id + "/content";
  if (src) core::notes_image_store(*src, reference);
  Json reply = Json::object();
  reply["url"] = std::move(reference);
  reply["file_id"] = std::move(file_id);
  reply["src"] = src ? Json(std::move(*src)) : Json(nullptr);
  co_return shell::Response::ok(std::move(reply));
}

asio::awaitable<shell::Response> meeting_slides(const CommandCall&, Core& core, std::string id) {
  std::shared_ptr<core::Snapshots> snapshots = core.runtime().snapshots();
  try {
    // Reading rows, decoding and encoding thumbnails: all on the blocking pool.
    auto job = run_blocking(core.runtime().services().blocking_pool,
                            [snapshots, id = std::move(id)] { return core::meeting_slides(snapshots.get(), id); });
    nlohmann::ordered_json reply = co_await std::move(job);
    co_return shell::Response::ok(std::move(reply));
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
}

void add_meeting_commands(std::vector<Command>& rows) {
  rows.push_back(command("meetings_list", Runs::Task, meetings_list, arg::state<Core>("core"),
                         arg::optional(arg::text("folder"))));
  rows.push_back(command("meeting_folders", Runs::Task, meeting_folders, arg::state<Core>("core")));
  rows.push_back(command("meeting_get", Runs::Task, meeting_get, arg::state<Core>("core"), arg::text("id")));
  rows.push_back(command("meeting_slides", Runs::Task, meeting_slides, arg::state<Core>("core"), arg::text("id")));
  rows.push_back(command("meeting_save_notes", Runs::Task, meeting_save_notes, arg::state<Core>("core"),
                         arg::text("id"), arg::optional(arg::text("html")), arg::optional(arg::text("text"))));
  rows.push_back(
      command("notes_inline_images", Runs::Task, notes_inline_images, arg::state<Core>("core"), arg::text("html")));
  rows.push_back(command("image_data", Runs::Task, image_data, arg::state<Core>("core"), arg::text("url")));
  rows.push_back(command("notes_image_upload", Runs::Task, notes_image_upload, arg::state<Core>("core"),
                         arg::optional(arg::text("name")), arg::text("mime"), arg::text("base64")));
}

}  // namespace vory::desktop
