// The card_action command through the dispatcher, and through the headless program's line driver.

#include "commands/cards.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meetings/cards.h"
#include "meetings/links.h"
#include "core_fixture.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;

class CardCommands : public ::testing::Test {
 protected:
  CardCommands() : harness_(rows()) {
    core_ = fixture_.manage(harness_.shell());
    shell::WindowProps panel;
    panel.label = "panel";
    panel.page = "panel.html";
    panel.visible = false;
    EXPECT_TRUE(harness_.shell().create_window(panel));
    harness_.shell().listen([this](const shell::EmittedEvent& e) {
      std::lock_guard lock(m_);
      if (e.event == "panel:view") views_.push_back(e);
    });
  }
  ~CardCommands() override {
    core_.reset();
    fixture_.async.shutdown();
  }
  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_card_commands(r);
    return r;
  }
  shell::Response press(const std::string& id, const std::string& action) {
    return harness_.call("card_action", Json{{"id", id}, {"action", action}});
  }
  std::vector<shell::EmittedEvent> views() {
    std::lock_guard lock(m_);
    return views_;
  }

  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  std::shared_ptr<Core> core_;
  std::mutex m_;
  std::vector<shell::EmittedEvent> views_;
};

TEST_F(CardCommands, AnswersAndOpensWhatThePressGives) {
  EXPECT_EQ(error_of(press("nope", "join")), "That card is gone.");

  core::Card meeting;
  meeting.id = "meeting::k";
  meeting.tier = "t-15";
  meeting.title = "Sync";
  meeting.link = "https://meet.google.com/abc-defg-hij";
  core_->runtime().cards().push(meeting);
  EXPECT_EQ(error_of(press("meeting::k", "never")), "unknown action never");
  const shell::Response joined = press("meeting::k", "join");
  ASSERT_TRUE(joined.is_ok()) << error_of(joined);
  EXPECT_EQ(joined.value(), Json(nullptr));
  EXPECT_EQ(fixture_.opener->opened(),
            std::vector<std::string>{*core::meeting_link_parse("https://meet.google.com/abc-defg-hij")});

  // open on a notes card shows the panel's notes view of that meeting and opens no page.
  core::Card notes;
  notes.id = "notes-ready::s-7";
  notes.tier = "notes-ready";
  notes.title = "Notes are ready";
  notes.ref_id = "m-7";
  core_->runtime().cards().push(notes);
  ASSERT_TRUE(press("notes-ready::s-7", "open").is_ok());
  harness_.shell().run_pending();
  ASSERT_EQ(views().size(), 1u);
  EXPECT_EQ(views()[0].window, "panel");
  EXPECT_EQ(views()[0].payload, (Json{{"id", "s-7"}, {"view", "notes"}}));
  EXPECT_TRUE(harness_.shell().window("panel")->visible);
  EXPECT_EQ(fixture_.opener->opened().size(), 1u);

  // A failing opener is the command's error.
  core::Card other = notes;
  other.id = "meeting-notes";
  core_->runtime().cards().push(other);
  fixture_.opener->fail_with("no browser");
  EXPECT_EQ(error_of(press("meeting-notes", "open")), "no browser");
}

}  // namespace
}  // namespace vory::desktop
