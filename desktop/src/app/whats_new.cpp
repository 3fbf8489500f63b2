#include "app/whats_new.h"

#include <charconv>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/panel_entry.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "vory/base/json_helpers.h"
#include <vory/base/ascii.h>

namespace vory::desktop {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

// Exactly as the front end's copy: the native side reads the keys and whether screens exist.
constexpr char kReleaseNotes[] =
    "{\r\n"
    "  \"5.3.1\": {\r\n"
    "    \"title\": \"What's new in Vory\",\r\n"
    "    \"screens\": [\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"strip-update\",\r\n"
    "          \"title\": \"Updates, right on the strip\",\r\n"
    "          \"body\": \"A blue square on the strip nudges you when an update is ready.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"pulse-mail\",\r\n"
    "          \"title\": \"Pulse reads your inbox\",\r\n"
    "          \"body\": \"Critical mail becomes a card, with the reply already drafted.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"pills\",\r\n"
    "          \"title\": \"Change a task without opening it\",\r\n"
    "          \"body\": \"Priority, due date and owner sit beside every task.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"day\",\r\n"
    "          \"title\": \"Your day, as it happened\",\r\n"
    "          \"body\": \"See your day by the hour, and your week at a glance.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"answers\",\r\n"
    "          \"title\": \"Answers right in \xe2"
    "\x8c"
    "\x98"
    "/Ctrl + K\",\r\n"
    "          \"body\": \"Type a sum, a currency, a time zone or a city's weather.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"calendar\",\r\n"
    "          \"title\": \"Calendar, redone for scheduling\",\r\n"
    "          \"body\": \"See guests' local times, your conflicts and the next free slot.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"apps\",\r\n"
    "          \"title\": \"Connect Slack, GitHub and more\",\r\n"
    "          \"body\": \"Add apps in Account, and Pulse suggests the next step in them.\"\r\n"
    "        }\r\n"
    "      ]\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"5.3.0\": {\r\n"
    "    \"title\": \"What's new in Vory\",\r\n"
    "    \"screens\": [\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"notes-live\",\r\n"
    "          \"title\": \"Meetings & notes are fast again\",\r\n"
    "          \"body\": \"Notes work during a meeting too, and can be shared.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"dictation\",\r\n"
    "          \"title\": \"Dictation is faster\",\r\n"
    "          \"body\": \"Hold Control and talk. Older Macs can switch to the online model.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"mail-tabs\",\r\n"
    "          \"title\": \"Mailbox made cleaner\",\r\n"
    "          \"body\": \"Threads lead with where they stand, in your language.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"keys\",\r\n"
    "          \"title\": \"\xe2"
    "\x8c"
    "\x98"
    "K for search\",\r\n"
    "          \"body\": \"\xe2"
    "\x8c"
    "\x98"
    "K finds files, activity, meetings, mail and clipboard history.\"\r\n"
    "        }\r\n"
    "      ]\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"5.0.0\": {\r\n"
    "    \"title\": \"New in Vory\",\r\n"
    "    \"screens\": [\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"strip-menu\",\r\n"
    "          \"title\": \"Strip menu\",\r\n"
    "          \"body\": \"Right-click the strip to start a note or rearrange its icons.\"\r\n"
    "        },\r\n"
    "        {\r\n"
    "          \"demo\": \"pulse\",\r\n"
    "          \"title\": \"Pulse\",\r\n"
    "          \"body\": \"A new Activity tab with the decisions Vory needs from you.\"\r\n"
    "        }\r\n"
    "      ],\r\n"
    "      [\r\n"
    "        {\r\n"
    "          \"demo\": \"heatmap\",\r\n"
    "          \"title\": \"History heatmap\",\r\n"
    "          \"body\": \"See your month at a glance, by hours or by app.\"\r\n"
    "        },\r\n"
    "        {\r\n"
    "          \"demo\": \"board\",\r\n"
    "          \"title\": \"Tasks board\",\r\n"
    "          \"body\": \"Drag tasks between columns, and search them all.\"\r\n"
    "        }\r\n"
    "      ]\r\n"
    "    ]\r\n"
    "  }\r\n"
    "}\r\n";

std::optional<std::uint64_t> piece_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ReleaseVersion> release_version_parse(std::string_view text) {
  text = ascii_trim(text);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto major = piece_number(pieces[0]);
  if (!major) return std::nullopt;
  ReleaseVersion v{*major, 0, 0};
  if (pieces.size() > 1) v.minor = piece_number(pieces[1]).value_or(0);
  if (pieces.size() > 2) v.patch = piece_number(pieces[2]).value_or(0);
  return v;
}

std::string_view release_notes_document() { return {kReleaseNotes, sizeof kReleaseNotes - 1}; }

std::optional<std::string> whats_new_load(std::string_view target, std::string_view document) {
  auto limit = release_version_parse(target);
  if (!limit) return std::nullopt;
  // Walked in ascending key order.
  nlohmann::json doc = vory::json::parse_or_discarded(document);
  if (!doc.is_object()) return std::nullopt;
  std::optional<std::pair<ReleaseVersion, std::string>> best;
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    auto screens = entry.find("screens");
    if (screens == entry.end() || !screens->is_array() || screens->empty()) continue;
    auto version = release_version_parse(key);
    if (!version || *version > *limit) continue;
    // Equal versions: the greater key text wins, and later keys are greater.
    if (!best || *version >= best->first) best = std::make_pair(*version, key);
  }
  if (!best) return std::nullopt;
  return best->second;
}

bool whats_new_production_build() { return kBakedChannel == "production"; }

std::optional<std::string> whats_new_entry_for(std::string_view app_version) {
  return whats_new_load(whats_new_production_build() ? app_version : kNotProductionLimit);
}

core::Card whats_new_card(std::string_view entry, std::string_view app_version, std::int64_t now_ms) {
  core::Card card;
  card.id = "whats-new::" + std::string(entry) + "::" + std::to_string(now_ms < 0 ? 0 : now_ms);
  card.kind = core::CardKind::system;
  card.tier = "whats-new";
  card.title = "Vory " + std::string(app_version);
  return card;
}

void whats_new_maybe_show(App& app, core::Runtime& runtime, const std::string& entry, const std::string& app_version) {
  auto put_pending = [&runtime](const std::string& value) {
    try {
      core::store_put_kv(runtime.store(), kWhatsNewPendingKey, value);
    } catch (...) {
      log::warn_caught(kTarget, "[whats-new] storing {}", kWhatsNewPendingKey);
    }
  };
  put_pending(entry + "|" + app_version);
  if (app.shell.window("panel")) {
    panel_show_view(app, "welcome");
    return;
  }
  // Nothing will read the entry without a panel: the card stands in for the screens.
  put_pending("");
  try {
    runtime.cards().push(whats_new_card(entry, app_version, app.clock.now_ms()));
  } catch (...) {
    // The card only stands in for the screens: without it nothing else is lost.
  }
}

Task<void> whats_new_timer(App* app, std::shared_ptr<core::Runtime> runtime) {
  co_await app->clock.async_sleep_for(kWhatsNewDelay);
  const std::string version = app->version;
  core::Store& store = runtime->store();
  const bool onboarded = core::store_repair_onboarded(store);
  std::optional<std::string> seen;
  try {
    seen = core::store_get_kv(store, kWhatsNewSeenKey);
  } catch (const std::exception&) {
    // Nothing is shown or stored on a guess; the next start asks again.
    log::warn_caught(kTarget, "[whats-new] reading {}", kWhatsNewSeenKey);
    co_return;
  }

  if (!onboarded) {
    // A new user never gets the screens of the version installed first.
    if (!seen) {
      try {
        core::store_put_kv(store, kWhatsNewSeenKey, version);
      } catch (...) {
        log::warn_caught(kTarget, "[whats-new] storing {} for a new user", kWhatsNewSeenKey);
      }
    }
    co_return;
  }
  const std::optional<std::string> entry = whats_new_entry_for(version);
  if (!entry) co_return;
  bool show;
  if (whats_new_production_build()) {
    const auto seen_version = seen ? release_version_parse(*seen) : std::nullopt;
    show = !seen_version || *seen_version < *release_version_parse(*entry);
  } else {
    show = !seen || ascii_trim(*seen) != ascii_trim(version);
  }
  if (!show) co_return;
  try {
    core::store_put_kv(store, kWhatsNewSeenKey, version);
  } catch (...) {
    log::warn_caught(kTarget, "[whats-new] storing {}", kWhatsNewSeenKey);
  }
  if (auto again = whats_new_entry_for(version)) whats_new_maybe_show(*app, *runtime, *again, version);
}

void whats_new_timer_start(App& app, std::shared_ptr<core::Runtime> runtime) {
  app.async.spawn_detached(whats_new_timer(&app, std::move(runtime)));
}

}  // namespace vory::desktop
