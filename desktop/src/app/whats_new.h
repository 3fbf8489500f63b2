#pragma once
// The what's-new screens after an update: a few seconds after start the program decides whether a
// release has screens to show, records that in `ui.whats_new_seen` and `ui.whats_new_pending`, and
// opens the panel on its welcome view, whose page draws the screens. The native side reads only which
// releases have screens.

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "runtime/runtime_status.h"
#include "vory/base/runtime.h"

namespace vory::desktop {

struct App;

inline constexpr std::chrono::seconds kWhatsNewDelay{4};
inline constexpr std::string_view kWhatsNewSeenKey = "ui.whats_new_seen";
inline constexpr std::string_view kWhatsNewPendingKey = "ui.whats_new_pending";
inline constexpr std::string_view kNotProductionLimit = "999999.0.0";
inline constexpr std::string_view kNothingNew = "Nothing new to show for this version.";
// The release channel this build was made for.
inline constexpr std::string_view kBakedChannel = "production";

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};
// "5.3" is 5.3.0 and "5.x.1" is 5.0.1; a first piece that is no number makes no version.
std::optional<ReleaseVersion> release_version_parse(std::string_view text);

// The release notes carried by the program (JSON, CRLF line ends).
std::string_view release_notes_document();

// The entry key to show for a version limit: the greatest version with screens not above it.
std::optional<std::string> whats_new_load(std::string_view target,
                                          std::string_view document = release_notes_document());

// Whether this build compares versions (a production build) or shows every change of version.
bool whats_new_production_build();
// The entry for the application version, by the build's rule.
std::optional<std::string> whats_new_entry_for(std::string_view app_version);

// The card shown when there is no panel window to show the screens in.
core::Card whats_new_card(std::string_view entry, std::string_view app_version, std::int64_t now_ms);

// Records the pending entry and opens the panel's welcome view; without a panel window the pending
// entry stays for the panel to read later (the card list that would show the card is not part of this
// build). Failures are ignored.
void whats_new_maybe_show(App& app, core::Runtime& runtime, const std::string& entry, const std::string& app_version);

// The decision after start, taken once.
Task<void> whats_new_timer(App* app, std::shared_ptr<core::Runtime> runtime);
void whats_new_timer_start(App& app, std::shared_ptr<core::Runtime> runtime);

}  // namespace vory::desktop
