#include "detection_loop.h"

#include <algorithm>

#include "detect.h"
#include "meetings/links.h"
#include "naming.h"
#include "runtime/runtime.h"
#include "vory/base/channel.h"
#include "vory/base/log.h"

#include <boost/asio/post.hpp>

namespace vory::core {

namespace {

// What the calendar adds counts too: a meeting detected before the event list came (the first fetch
// after a sign-in can be 30 s later) is published again once the list gives it its event, link and title.
bool same_detection(const std::optional<DetectedMeeting>& a, const std::optional<DetectedMeeting>& b) {
  if (!a || !b) return !a && !b;
  return a->app == b->app && a->title == b->title && a->confirmed == b->confirmed && a->event_key == b->event_key &&
         a->event_title == b->event_title && a->url == b->url;
}

std::string happening_body(const std::optional<std::string>& app) {
  return app ? "Happening now on " + *app : std::string("Happening now");
}

}  // namespace

DetectionHint detection_hint(const DetectedMeeting& m, std::int64_t now_ms) {
  DetectionHint h;
  h.key = m.app + "|" + m.title.value_or(m.event_title.value_or(""));
  std::optional<std::string> title = naming_clean_title(m.event_title);
  if (!title) title = naming_clean_title(m.title);
  h.title = title ? *title : naming_default_title(m.app, format_local_hhmm(now_ms));
  h.event_key = m.event_key;
  h.link = m.url;
  if (std::optional<std::string> app = naming_filter_unknown(m.app)) h.platform = meeting_platform_display_name(*app);
  h.detected_at_ms = now_ms;
  return h;
}

Card detected_card(const DetectionHint& hint) {
  Card c;
  c.id = std::string(kDetectedPrefix) + hint.key;
  c.kind = CardKind::meeting;
  c.tier = std::string(kTierDetected);
  c.title = hint.title;
  c.body = happening_body(hint.platform);
  c.app = hint.platform;
  c.started_ms = hint.detected_at_ms;
  c.link = hint.link;
  c.subject = hint.event_key;
  card_add_meeting_actions(c);
  return c;
}

bool detection_apply(CardBlock& block, const std::optional<DetectionHint>& hint, bool new_card_allowed,
                     std::uint64_t now_ms) {
  const std::vector<Card> before = block.cards;
  std::erase_if(block.cards, [&](const Card& c) {
    return c.tier == kTierDetected && (!hint || !cards_same_detected_meeting(*hint, c));
  });
  if (hint) {
    auto mine = std::find_if(block.cards.begin(), block.cards.end(),
                             [&](const Card& c) { return cards_same_detected_meeting(*hint, c); });
    if (mine != block.cards.end()) {
      const bool was_detected = mine->tier == kTierDetected;
      mine->tier = std::string(kTierDetected);
      if (!mine->link) mine->link = hint->link;
      if (!mine->subject) mine->subject = hint->event_key;
      if (hint->platform) mine->app = hint->platform;
      if (!(was_detected && mine->started_ms)) mine->started_ms = hint->detected_at_ms;
      mine->body = happening_body(mine->app);
      card_add_meeting_actions(*mine);
    } else if (new_card_allowed) {
      cards_insert_dedup(block.cards, block.state, detected_card(*hint), now_ms);
    }
  }
  block.detected_ref = hint;
  return block.cards != before;
}

Task<void> detection_pass(Runtime& runtime) {
  if (runtime.recorder().recording_held() || runtime.recorder().start_in_progress()) co_return;
  std::vector<Event> events = runtime.calendar_events();
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<DetectedMeeting> shown;
  {
    const RuntimeStatus s = runtime.status();
    if (s.auth.user) {
      user_name = s.auth.user->name;
      user_email = s.auth.user->email;
    }
  }
  std::shared_ptr<platform::AudioSessions> audio = runtime.audio_sessions();
  std::shared_ptr<platform::WindowList> windows = runtime.window_list();
  const std::int64_t now_ms = runtime.clock().now_ms();
  // The pass runs on the blocking pool and hands its answer over a oneshot channel, so that the
  // awaiting task is owned by the async runtime alone (a job dropped at shutdown just closes it).
  auto [tx, rx] = oneshot<std::optional<DetectedMeeting>>();
  asio::post(runtime.services().blocking_pool, [=, events = std::move(events), tx = std::move(tx)]() mutable {
    try {
      tx.send(detect_meeting(*audio, *windows, events, now_ms, user_name, user_email, platform::current_process_id()));
    } catch (const std::exception& e) {
      // A failed pass is no meeting.
      log::warn(kRuntimeLogTarget, "meeting detection failed: {}", e.what());
    }
  });
  std::optional<DetectedMeeting> answer = (co_await rx.recv()).value_or(std::nullopt);
  shown = runtime.status().detected;
  if (same_detection(answer, shown)) co_return;

  std::optional<DetectionHint> hint;
  if (answer && answer->confirmed) hint = detection_hint(*answer, now_ms);
  bool allowed = hint && !runtime.recorder().recording_held() && !runtime.recorder().start_in_progress() &&
                 runtime.account().account_context();
  const std::uint64_t now_u = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  if (allowed) allowed = runtime.detect_notify(hint->key, now_u);

  const bool changed =
      runtime.cards().with_block([&](CardBlock& b) { return detection_apply(b, hint, allowed, now_u); });
  // The status first, so that the refresh sees whether a confirmed meeting makes the user busy.
  runtime.update_status([&](RuntimeStatus& s) { s.detected = answer; });
  if (changed) runtime.cards().refresh();
}

Task<void> detection_loop(std::shared_ptr<Runtime> runtime) {
  for (;;) {
    co_await runtime->clock().async_sleep_for(kDetectionEvery);
    co_await detection_pass(*runtime);
  }
}

}  // namespace vory::core
