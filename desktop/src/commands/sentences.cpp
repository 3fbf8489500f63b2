#include "commands/sentences.h"

#include <nlohmann/json.hpp>

#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/json_helpers.h"

namespace vory::desktop {
namespace {

using core::ApiError;
using core::CommandAnswer;

std::optional<std::string> detail_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array() && !value.empty()) {
    const nlohmann::json& first = value.front();
    if (first.is_object()) {
      auto msg = first.find("msg");
      if (msg != first.end() && msg->is_string()) return msg->get<std::string>();
    }
  }
  return std::nullopt;
}

CommandAnswer say(std::string_view sentence) { return CommandAnswer::say(std::string(sentence)); }

CommandAnswer other_status(std::uint16_t status) {
  vory::log::warn(kCommandsLogTarget, "[commands] api_request: http {}", status);
  return say(kCouldntLoad);
}

}  // namespace

std::string commands_error_sentence(ApiError error) {
  switch (error.kind()) {
    case ApiError::Kind::NotSignedIn:
      return std::string(kSignInExpired);
    case ApiError::Kind::MissingRoute:
      return std::string(kNoSuchMeeting);
    case ApiError::Kind::Network:
      return std::string(kCantReach);
    case ApiError::Kind::Conflict:
    case ApiError::Kind::Http:
      break;
  }
  vory::log::warn(kCommandsLogTarget, "[commands] api: {}", error.display());
  return std::string(kCouldntLoad);
}

std::optional<std::string> commands_error_detail(std::string_view body) {
  const nlohmann::json doc = vory::json::parse_or_discarded(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::optional<std::string> taken;
  // "detail" decides alone when present, even when it holds nothing usable.
  if (auto it = doc.find("detail"); it != doc.end()) {
    taken = detail_of(*it);
  } else if (auto msg = doc.find("message"); msg != doc.end()) {
    taken = detail_of(*msg);
  }
  if (!taken) return std::nullopt;
  const std::string_view trimmed = core::trim_unicode(*taken);
  if (trimmed.empty()) return std::nullopt;
  return core::utf8_prefix(trimmed, kErrorDetailChars);
}

bool commands_error_is_not_connected(std::string_view body) {
  const std::optional<std::string> detail = commands_error_detail(body);
  if (!detail) return false;
  const std::string lower = vory::ascii_lower(*detail);
  return lower.find("not connected") != std::string::npos || lower.find("reconnect") != std::string::npos;
}

CommandAnswer commands_backend_error_text(std::uint16_t status, std::string body) {
  if (status >= 200 && status <= 299) {
    if (core::trim_unicode(body).empty()) return CommandAnswer::json(nullptr);
    nlohmann::json value = vory::json::parse_or_discarded(body);
    if (value.is_discarded()) return CommandAnswer::json(nlohmann::json(std::move(body)));
    return CommandAnswer::json(std::move(value));
  }
  switch (status) {
    case 401:
      if (commands_error_is_not_connected(body)) return say(kNotConnected);
      return CommandAnswer::say(commands_error_sentence(ApiError::not_signed_in()));
    case 403:
      return say(commands_error_is_not_connected(body) ? kNotConnected : kNoAccess);
    case 404:
      return say(kCouldntFind);
    case 409:
    case 422: {
      std::optional<std::string> detail = commands_error_detail(body);
      return detail ? CommandAnswer::say(std::move(*detail)) : say(kCouldntDo);
    }
    case 503: {
      std::optional<std::string> detail = commands_error_detail(body);
      if (detail) return CommandAnswer::say(std::move(*detail));
      return other_status(status);
    }
    default:
      return other_status(status);
  }
}

}  // namespace vory::desktop
