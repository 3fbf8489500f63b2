// Button presses on cards, through the runtime's card operation and the local control route, against
// the stand-in backend's suggestion routes.

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "meetings/cards.h"
#include "runtime/control_runtime.h"
#include "meetings/links.h"
#include "meetings/nudges.h"
#include "recording_fixture.h"
#include "store/store.h"
#include "vory/testing/eventually.h"

namespace vory::core::test {
namespace {

namespace th = vory::testing;
using namespace std::chrono_literals;

struct CardsFixture : RecordingFixture {
  std::shared_ptr<Runtime> rt;

  void SetUp() { rt = open_runtime(); }

  CardActionResult press(const std::string& id, const std::string& action) {
    return async.spawn(cards_handle_action(rt, id, action)).join();
  }
  bool listed(const std::string& id) { return listed_card(*rt, id).has_value(); }
  std::optional<Card> find(const std::string& id) { return listed_card(*rt, id); }
  Card nudge(const std::string& nudge_id, const std::string& title, std::string ext = "pdf") {
    Card c;
    c.id = "nudge::" + nudge_id;
    c.kind = CardKind::nudge;
    c.tier = "nudge:file";
    c.title = title;
    c.nudge_id = nudge_id;
    c.file_name = "report." + ext;
    c.file_ext = ext;
    c.subject = ext;
    card_set_primary(c, "accept", "Close it");
    card_set_secondary(c, "not_now", "Not now");
    return c;
  }
  std::size_t requests(const std::string& path) { return backend.server.requests_to(path).size(); }
};

Card meeting_card(std::string id, std::optional<std::string> link, std::optional<std::string> subject) {
  Card c;
  c.id = std::move(id);
  c.kind = CardKind::meeting;
  c.tier = "t-15";
  c.title = "Weekly sync";
  c.link = std::move(link);
  c.subject = std::move(subject);
  card_add_meeting_actions(c);
  return c;
}

struct CardsTest : CardsFixture, ::testing::Test {
  void SetUp() override { CardsFixture::SetUp(); }
};

TEST_F(CardsTest, GeneralCardsAnswerByAction) {
  const std::int64_t now = clock.now_ms();
  EXPECT_EQ(press("meeting::nope", "dismiss").error, "That card is gone.");

  // join on a calendar card answers its (canonical) Zoom link and takes the card away.
  rt->cards().push(meeting_card("meeting::k1", "https://us02web.zoom.us/j/123456789?pwd=abc", "k1"));
  CardActionResult joined = press("meeting::k1", "join");
  ASSERT_TRUE(joined.ok) << joined.error;
  ASSERT_TRUE(joined.open);
  EXPECT_EQ(*joined.open, *meeting_link_parse("https://us02web.zoom.us/j/123456789?pwd=abc"));
  EXPECT_NE(joined.open->find("zoom.us/j/123456789"), std::string::npos);
  EXPECT_FALSE(listed("meeting::k1"));

  // A card whose link is no meeting link, and an action meeting cards do not know, keep the card.
  rt->cards().push(meeting_card("meeting::k2", "https://example.com/x", "k2"));
  EXPECT_EQ(press("meeting::k2", "join").error, "Can't open this meeting link");
  EXPECT_EQ(press("meeting::k2", "never").error, "unknown action never");
  EXPECT_TRUE(listed("meeting::k2"));

  // not_now backs the id off for 3 days in kv `cards`.
  ASSERT_TRUE(press("meeting::k2", "not_now").ok);
  EXPECT_FALSE(listed("meeting::k2"));
  const auto state = nlohmann::json::parse(*kv(*rt, "cards"));
  EXPECT_EQ(state["backoff"]["meeting::k2"], nlohmann::json::array({1, now + 259'200'000}));
  EXPECT_FALSE(rt->cards().push(meeting_card("meeting::k2", "https://example.com/x", "k2")));

  // open on a notes card answers the web page of its meeting, the id form-encoded.
  Card notes;
  notes.id = "notes-ready::s-9";
  notes.tier = "notes-ready";
  notes.title = "Notes are ready";
  notes.ref_id = "m 1/2";
  rt->cards().push(notes);
  CardActionResult opened = press("notes-ready::s-9", "open");
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.open, rt->endpoints().web_url + "/meetings/m+1%2F2");

  // fix keeps a permission card; this desktop has no settings page for xdg-open to show, so nothing opens.
  Card perm;
  perm.id = "perm";
  perm.kind = CardKind::system;
  perm.tier = "perm";
  rt->cards().push(perm);
  const CardActionResult fixed = press("perm", "fix");
  EXPECT_TRUE(fixed.ok);
  EXPECT_EQ(fixed.open, std::nullopt);
  EXPECT_TRUE(listed("perm"));
  // dismiss on a card that is not a meeting card counts as not-now.
  ASSERT_TRUE(press("perm", "dismiss").ok);
  EXPECT_FALSE(rt->cards().push(perm));
}

TEST_F(CardsTest, NudgeAnswersReachTheBackend) {
  rt->cards().push(nudge("sg-1", "Close the report?"));
  // Signed out, every answer of a nudge is refused and the card stays.
  EXPECT_EQ(press("nudge::sg-1", "dismiss").error, "Sign in first.");
  EXPECT_TRUE(listed("nudge::sg-1"));

  sign_in(rt);
  const std::int64_t now = clock.now_ms();
  ASSERT_TRUE(press("nudge::sg-1", "accept").ok);
  EXPECT_EQ(requests("/api/v1/chat/desktop/suggestions/sg-1/accept"), 1u);
  EXPECT_FALSE(listed("nudge::sg-1"));
  std::optional<Card> done = find("nudge-done::sg-1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->title, "Done");
  EXPECT_EQ(done->body, "Close the report");
  EXPECT_EQ(done->outcome, "the report closed.");
  EXPECT_EQ(done->undo_until_ms, now + 30'000);  // the reply's undo_until was null
  EXPECT_EQ(done->primary, (CardAction{"undo", "Undo"}));
  EXPECT_EQ(done->secondary, (CardAction{"dismiss", "Close"}));
  EXPECT_EQ(done->file_ext, "pdf");
  // It leaves the list 30 s after it went up.
  clock.advance(29s);
  EXPECT_TRUE(listed("nudge-done::sg-1"));
  clock.advance(1s);
  EXPECT_TRUE(th::eventually([&] { return !listed("nudge-done::sg-1"); }));

  // A conflict keeps the card with its own sentence; undo on a done card posts to the same suggestion.
  backend.set_accept_reply(409, R"({"detail":"changed"})");
  rt->cards().push(nudge("sg-2", "Reply to Ann"));
  EXPECT_EQ(press("nudge::sg-2", "accept").error, "That task changed in the meantime.");
  backend.set_accept_reply(500, "boom");
  EXPECT_EQ(press("nudge::sg-2", "accept").error, "Couldn't close it (http 500: boom).");
  EXPECT_TRUE(listed("nudge::sg-2"));
  backend.set_accept_reply(200, R"({"undo_until":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(press("nudge::sg-2", "accept").ok);
  EXPECT_EQ(find("nudge-done::sg-2")->undo_until_ms, 1'893'456'000'000);
  EXPECT_EQ(find("nudge-done::sg-2")->outcome, "Reply to Ann.");
  ASSERT_TRUE(press("nudge-done::sg-2", "undo").ok);
  EXPECT_EQ(requests("/api/v1/chat/desktop/suggestions/sg-2/undo"), 1u);
  EXPECT_FALSE(listed("nudge-done::sg-2"));

  // never on a .pdf nudge stores ["pdf"] once and tells the backend "never_for_type"; a stored list that
  // is not an array of texts counts as empty.
  store_put_kv(rt->store(), kNudgeNeverExtKey, R"(["doc",3])");
  rt->cards().push(nudge("sg-3", "Close a.pdf?"));
  rt->cards().push(nudge("sg-4", "Close b.pdf?"));
  ASSERT_TRUE(press("nudge::sg-3", "never").ok);
  ASSERT_TRUE(press("nudge::sg-4", "never").ok);
  EXPECT_EQ(kv(*rt, kNudgeNeverExtKey), R"(["pdf"])");
  ASSERT_TRUE(th::eventually([&] {
    return requests("/api/v1/chat/desktop/suggestions/sg-3/dismiss") == 1 &&
           requests("/api/v1/chat/desktop/suggestions/sg-4/dismiss") == 1;
  }));
  const auto sent = backend.server.requests_to("/api/v1/chat/desktop/suggestions/sg-3/dismiss");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"reason", "never_for_type"}}));
  EXPECT_FALSE(listed("nudge::sg-3"));

  // not_now is reported as "not_now" and backs the card off; ignored sends nothing.
  rt->cards().push(nudge("sg-5", "x"));
  ASSERT_TRUE(press("nudge::sg-5", "not_now").ok);
  ASSERT_TRUE(th::eventually([&] { return requests("/api/v1/chat/desktop/suggestions/sg-5/dismiss") == 1; }));
  rt->cards().push(nudge("sg-6", "y"));
  ASSERT_TRUE(press("nudge::sg-6", "ignored").ok);
  EXPECT_EQ(rt->cards().state().nudge_ignores.at("nudge:file").first, 1u);
}

TEST_F(CardsTest, SuggestionIdsStayOneSegment) {
  sign_in(rt);
  // An id with "/" or "?" goes as one escaped segment, so it cannot reach another route.
  rt->cards().push(nudge("a/../b?x", "Close it?"));
  ASSERT_TRUE(press("nudge::a/../b?x", "accept").ok);
  EXPECT_EQ(requests("/api/v1/chat/desktop/suggestions/a%2F..%2Fb%3Fx/accept"), 1u);
  // Empty, "." and "..": nothing is sent and the route's sentence answers.
  for (const std::string id : {"", ".", ".."}) {
    backend.server.clear_requests();
    Card c = nudge(id, "t");
    c.id = "nudge::x" + id;
    rt->cards().push(c);
    EXPECT_EQ(press(c.id, "accept").error, "Couldn't close it (bad suggestion id).") << id;
    EXPECT_EQ(press(c.id, "undo").error, "Couldn't undo (bad suggestion id).") << id;
    ASSERT_TRUE(press(c.id, "not_now").ok);
    EXPECT_TRUE(backend.server.requests().empty()) << id;
  }
}

// The control route as a script reaches it: the token from control.json, a body of any text.
struct ControlRoute {
  std::uint16_t port = 0;
  std::string token;
  std::unique_ptr<HttpClient> http;

  HttpResponse post(const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/card/action";
    r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    r.body = body;
    return http->perform(r);
  }
};

ControlRoute control_route(CardsFixture& f) {
  EXPECT_TRUE(start_control_server(f.rt));
  std::ifstream file(f.data_dir() / "control.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto info = nlohmann::json::parse(text.str());
  ControlRoute route;
  route.port = info["port"].get<std::uint16_t>();
  route.token = info["token"].get<std::string>();
  route.http = std::make_unique<HttpClient>(f.async.blocking_executor(), HttpClient::Options{});
  return route;
}

TEST_F(CardsTest, ControlRouteAnswersThePress) {
  ControlRoute route = control_route(*this);
  for (const std::string body : {"not json", R"({"id":"nope","action":"join"})", "[]"}) {
    const HttpResponse r = route.post(body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "That card is gone.") << body;
  }
  rt->cards().push(meeting_card("meeting::k1", "https://zoom.us/j/987654321", "k1"));
  const HttpResponse joined = route.post(R"({"id":"meeting::k1","action":"join"})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(nlohmann::json::parse(joined.body)["open"], *meeting_link_parse("https://zoom.us/j/987654321"));
}

TEST_F(CardsTest, OnePressWinsWhenTheFrontEndAndTheControlRoutePressAtOnce) {
  sign_in(rt);
  ControlRoute route = control_route(*this);
  rt->cards().push(nudge("sg-9", "Close the deck?"));
  backend.server.inject("POST", "/api/v1/chat/desktop/suggestions/sg-9/accept", th::Fault::hold());

  auto front = async.spawn(cards_handle_action(rt, "nudge::sg-9", "accept"));
  ASSERT_TRUE(th::eventually([&] { return requests("/api/v1/chat/desktop/suggestions/sg-9/accept") == 1; }));
  // The control route's press finds the card already being answered.
  const HttpResponse second = route.post(R"({"id":"nudge::sg-9","action":"accept"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(nlohmann::json::parse(second.body)["error"], "That card is gone.");
  backend.server.release_stalled();
  const CardActionResult first = front.join();
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_EQ(requests("/api/v1/chat/desktop/suggestions/sg-9/accept"), 1u);
  EXPECT_FALSE(listed("nudge::sg-9"));
  EXPECT_TRUE(listed("nudge-done::sg-9"));
  // Once the press is over the card can be pressed again (here: the done card).
  EXPECT_TRUE(press("nudge-done::sg-9", "dismiss").ok);
}

}  // namespace
}  // namespace vory::core::test
