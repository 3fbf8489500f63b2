#pragma once

// What the front end shows when a backend call fails: never the text of an internal error, always one
// short sentence in the product's voice. A detail that the backend wrote for people is passed on for
// the few statuses where it says more than a sentence could.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/api.h"

namespace vory::desktop {

inline constexpr std::string_view kCommandsLogTarget = "vory_desktop_lib::commands";

inline constexpr std::string_view kSignInFirst = core::kSentenceSignIn;
inline constexpr std::string_view kSignInExpired = "Your sign-in expired. Sign in again.";
inline constexpr std::string_view kNoSuchMeeting = "Vory doesn't have that meeting.";
inline constexpr std::string_view kCantReach = "Can't reach Vory. Check the connection.";
inline constexpr std::string_view kCouldntLoad = "Vory couldn't load that. Try again.";
inline constexpr std::string_view kNotConnected = "Not connected. Connect it in Vory on the web.";
inline constexpr std::string_view kNoAccess = "You don't have access to that.";
inline constexpr std::string_view kCouldntFind = "Vory couldn't find that.";
inline constexpr std::string_view kCouldntDo = "Vory couldn't do that. Try again.";

// Longest detail passed on, in characters.
inline constexpr std::size_t kErrorDetailChars = 200;

// The sentence for a failed call. Conflicts and other statuses are logged at warning level first.
std::string commands_error_sentence(core::ApiError error);

// A response that arrived: its JSON (null for an empty body, the text itself when it is not JSON) on
// success, else the sentence for its status.
core::CommandAnswer commands_backend_error_text(std::uint16_t status, std::string body);

// The backend's "detail" (or, without one, "message"): a string, or the "msg" of the first entry of a
// list of objects; trimmed, at most kErrorDetailChars characters, never empty.
std::optional<std::string> commands_error_detail(std::string_view body);

// Whether the detail says that an integration is not connected (or must be reconnected).
bool commands_error_is_not_connected(std::string_view body);

}  // namespace vory::desktop
