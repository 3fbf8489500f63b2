// Permission state: whether the program may use the microphone, and which system settings page shows
// each privacy pane. Accessibility and screen recording are always granted on this platform.
#pragma once

#include <optional>
#include <string_view>

#include "vory/platform/consent.h"

namespace vory::core {

enum class PermissionState { granted, denied };
std::string_view permission_state_text(PermissionState state);  // "granted" or "denied"

// Privacy pane names, compared exactly.
namespace privacy_pane {
inline constexpr std::string_view kMicrophone = "microphone";
inline constexpr std::string_view kAccessibility = "accessibility";
inline constexpr std::string_view kScreenRecording = "screen_recording";
}  // namespace privacy_pane

// True when the microphone is denied: some place of the system's consent record says "deny" (ASCII case
// ignored). Anything else, and no record at all, is not denied. Never fails; nothing is cached.
bool permissions_mic_consent(platform::Consent& consent);
PermissionState permissions_microphone(platform::Consent& consent);

bool permissions_pane_known(std::string_view pane);
// The settings page of the pane for the opener; nothing for panes without one (on Linux: every pane).
std::optional<std::string_view> permissions_settings_uri(std::string_view pane);

}  // namespace vory::core
