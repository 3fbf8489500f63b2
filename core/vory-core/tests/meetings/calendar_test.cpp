#include "meetings/calendar.h"

#include <gtest/gtest.h>

#include "vory/base/error.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using nlohmann::json;

std::size_t dropped(const log::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::warn && r.target == kCalendarLogTarget &&
        r.message.starts_with("calendar: dropped one event: "))
      ++n;
  }
  return n;
}

TEST(Calendar, ReadsEventsAndDropsUnreadableOnes) {
  struct Case {
    const char* name;
    const char* element;
    bool kept;
  };
  const Case cases[] = {
      {"full",
       R"({"id":"e1","title":"Sync","start":"2026-03-09T10:00:00Z","end":null,"conference_url":"https://zoom.us/j/1","platform":"zoom","conference_platform":"x","all_day":false,"status":"confirmed","declined":false,"attendees":[{"name":"A"}],"extra":1})",
       true},
      {"empty_object", "{}", true},
      {"attendees_null", R"({"id":"e","attendees":null})", false},
      {"declined_text", R"({"id":"e","declined":"yes"})", false},
      {"numeric_id", R"({"id":7})", false},
      {"all_day_null", R"({"id":"e","all_day":null})", false},
      {"both_all_day_spellings", R"({"id":"e","all_day":true,"allDay":true})", false},
      {"repeated_title", R"({"id":"e","title":"a","title":"b"})", false},
      {"repeated_nested_is_fine", R"({"id":"e","attendees":[{"name":"a","name":"b"}]})", true},
      {"string", R"("event")", false},
      {"number", "3", false},
      {"null", "null", false},
      {"array", "[1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture logs;
    const std::string body = std::string(R"({"events":[{"id":"before"},)") + c.element + R"(,{"id":"after"}]})";
    const CalendarReply reply = calendar_reply_parse(body);
    ASSERT_EQ(reply.events.size(), c.kept ? 3u : 2u);
    EXPECT_EQ(reply.events.front().id, "before");
    EXPECT_EQ(reply.events.back().id, "after");
    EXPECT_EQ(dropped(logs), c.kept ? 0u : 1u);
  }
}

TEST(Calendar, FieldsAsSent) {
  const CalendarReply reply = calendar_reply_parse(
      R"({"events":[{"title":"  Standup ","start":"2026-03-09T10:00:00Z","allDay":true,"status":"Declined","attendees":[1,{"x":2}]}]})");
  ASSERT_EQ(reply.events.size(), 1u);
  const Event& e = reply.events[0];
  EXPECT_EQ(e.title, "  Standup ");
  EXPECT_TRUE(e.all_day);
  EXPECT_EQ(e.status, "Declined");
  EXPECT_EQ(e.attendees.size(), 2u);
  EXPECT_FALSE(e.id.has_value());
}

TEST(Calendar, ReplyShapes) {
  const CalendarReply wrapped =
      calendar_reply_parse(R"({"data":{"events":[{"id":"a"}],"connected":false,"providers":[{"p":1}]},"events":[]})");
  EXPECT_EQ(wrapped.events.size(), 1u);
  EXPECT_EQ(wrapped.connected, false);
  ASSERT_EQ(wrapped.providers.size(), 1u);
  EXPECT_EQ(wrapped.providers[0].dump(), R"({"p":1})");
  // Providers are passed on as the backend wrote them, members in their order.
  const CalendarReply ordered =
      calendar_reply_parse(R"({"providers":[{"provider":"google","email":"a@b","z":{"y":1,"x":2}}]})");
  ASSERT_EQ(ordered.providers.size(), 1u);
  EXPECT_EQ(ordered.providers[0].dump(), R"({"provider":"google","email":"a@b","z":{"y":1,"x":2}})");

  const CalendarReply top = calendar_reply_parse(R"( {"events":[{"id":"a"}],"connected":true} )");
  EXPECT_EQ(top.events.size(), 1u);
  EXPECT_EQ(top.connected, true);

  const CalendarReply data_not_object = calendar_reply_parse(R"({"data":[1],"events":[{"id":"a"},{"id":"b"}]})");
  EXPECT_EQ(data_not_object.events.size(), 2u);

  const CalendarReply no_events = calendar_reply_parse(R"({"events":{},"connected":"yes","providers":3})");
  EXPECT_TRUE(no_events.events.empty());
  EXPECT_FALSE(no_events.connected.has_value());
  EXPECT_TRUE(no_events.providers.empty());

  EXPECT_TRUE(calendar_reply_parse("[1,2]").events.empty());
  // A repeated field inside a wrapped reply is found at its own place.
  log::LogCapture logs;
  EXPECT_EQ(calendar_reply_parse(R"({"data":{"events":[{"id":"a"},{"id":"b","id":"c"}]}})").events.size(), 1u);
  EXPECT_EQ(dropped(logs), 1u);
}

TEST(Calendar, BodyThatIsNotJsonFails) {
  EXPECT_THROW(calendar_reply_parse(""), Error);
  EXPECT_THROW(calendar_reply_parse("<html>"), Error);
  EXPECT_THROW(calendar_reply_parse(R"({"events":[]} x)"), Error);
  EXPECT_THROW(calendar_reply_parse(R"({"events":[)"), Error);
  // A NUL byte is not the end of the reply: what follows it is text after the value.
  using namespace std::string_literals;
  EXPECT_THROW(calendar_reply_parse("{\"events\":[{\"id\":\"ev-nul\"}],\"connected\":true}\0junk"s), Error);
  EXPECT_THROW(calendar_reply_parse("{\"events\":[]}\0"s), Error);
  // Nesting past the readers' limit is refused before it is built.
  EXPECT_THROW(calendar_reply_parse(std::string(100000, '[') + std::string(100000, ']')), Error);
}

TEST(Calendar, Keys) {
  Event e;
  e.start = "2026-03-09T10:00:00Z";
  e.title = "Standup";
  EXPECT_EQ(meeting_hint_key(e), "2026-03-09T10:00:00Z|Standup");
  e.id = "";
  EXPECT_EQ(meeting_hint_key(e), "2026-03-09T10:00:00Z|Standup") << "an empty id is no id";
  e.id = "ev-1";
  EXPECT_EQ(meeting_hint_key(e), "ev-1");
  EXPECT_EQ(meeting_hint_key(Event{}), "|");
}

TEST(Calendar, Attendees) {
  const std::vector<nlohmann::ordered_json> values = {
      json{{"name", "  "}, {"displayName", "Ana Lima"}, {"email", "  ana@example.com "}},
      json("bob@example.com"),
      json::object(),
      json{{"email", "carla@example.com"}, {"name", 3}},
      json{{"name", " Ben "}},
  };
  const std::vector<Attendee> got = calendar_attendees_from_json(values);
  const std::vector<Attendee> want = {
      {"Ana Lima", "ana@example.com"},
      {std::nullopt, "carla@example.com"},
      {"Ben", std::nullopt},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vory::core
