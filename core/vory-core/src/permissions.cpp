#include "permissions.h"

#include "text.h"

namespace vory::core {

std::string_view permission_state_text(PermissionState state) {
  return state == PermissionState::denied ? "denied" : "granted";
}

bool permissions_mic_consent(platform::Consent& consent) {
  for (const std::string& text : consent.microphone_consent()) {
    if (ascii_iequals(text, "deny")) return true;
  }
  return false;
}

PermissionState permissions_microphone(platform::Consent& consent) {
  return permissions_mic_consent(consent) ? PermissionState::denied : PermissionState::granted;
}

bool permissions_pane_known(std::string_view pane) {
  return pane == privacy_pane::kMicrophone || pane == privacy_pane::kAccessibility ||
         pane == privacy_pane::kScreenRecording;
}

std::optional<std::string_view> permissions_settings_uri(std::string_view pane) {
  if (pane == privacy_pane::kMicrophone) return "ms-settings:privacy-microphone";
  return std::nullopt;
}

}  // namespace vory::core
