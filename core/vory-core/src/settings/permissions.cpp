#include "permissions.h"

#include "text/text.h"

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

std::optional<std::string_view> permissions_settings_uri(std::string_view) {
  // Linux desktops give their sound and privacy pages no address that xdg-open can open (each desktop has
  // its own settings program, and no portal opens a page of it), so no pane has one here and nothing is
  // opened: an address the opener cannot open would only turn the press into the opener's error.
  return std::nullopt;
}

}  // namespace vory::core
