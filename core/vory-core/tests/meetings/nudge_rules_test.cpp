// The pure rules of nudges and their answers: the texts, the derived values of a file, the match
// request, the card of an answer and the suggestion path.

#include <gtest/gtest.h>

#include "meetings/cards.h"
#include "net/api.h"
#include "meetings/nudges.h"

namespace vory::core {
namespace {

TEST(NudgeRules, ClosedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Close the Q3 report?", "the Q3 report closed."},
      {"  close it??  ", "it closed."},
      {"Reply to Ann???", "Reply to Ann."},
      {"Close ?", "Close."},  // fewer than 6 bytes once trimmed
      {"Closer look?", "Closer look."},
      {"", "."},
  };
  for (const auto& [title, text] : cases) EXPECT_EQ(nudges_closed_text(title), text) << title;
}

TEST(NudgeRules, DoneCardOfAnAcceptedNudge) {
  Card answered;
  answered.title = "Close the deck? ?";
  answered.nudge_id = "sg";
  answered.task_id = "t1";
  answered.file_ext = "pptx";
  const Card done = nudge_done_card(answered, nlohmann::json{{"undo_until", "2026-03-02T10:15:00.250+01:00"}}, 5);
  EXPECT_EQ(done.id, "nudge-done::sg");
  EXPECT_EQ(done.body, "Close the deck? ");  // only the trailing marks go
  EXPECT_EQ(done.outcome, "the deck? closed.");
  EXPECT_EQ(done.undo_until_ms, 1'772'442'900'250);
  EXPECT_EQ(done.task_id, "t1");
  EXPECT_EQ(done.file_ext, "pptx");
  for (const nlohmann::json& reply : {nlohmann::json(nullptr), nlohmann::json{{"undo_until", 12}},
                                      nlohmann::json{{"undo_until", "soon"}}, nlohmann::json::array()})
    EXPECT_EQ(nudge_done_card(answered, reply, 5).undo_until_ms, 30'005) << reply.dump();
}

TEST(NudgeRules, SuggestionPathIsOneSegment) {
  EXPECT_EQ(suggestion_path("sg-1_a.b~"), "/api/v1/chat/desktop/suggestions/sg-1_a.b~");
  EXPECT_EQ(suggestion_path("../x?y=1#z"), "/api/v1/chat/desktop/suggestions/..%2Fx%3Fy%3D1%23z");
  EXPECT_EQ(suggestion_path("a b%"), "/api/v1/chat/desktop/suggestions/a%20b%25");
  for (const std::string id : {"", ".", ".."}) EXPECT_FALSE(suggestion_path(id)) << id;
}

TEST(NudgeRules, FileNameExtensionAndExcerpt) {
  EXPECT_EQ(nudge_file_name("/d/Report.PDF"), "Report.PDF");
  EXPECT_EQ(nudge_file_name(std::string("/d/a\xff.txt")), "a\xef\xbf\xbd.txt");
  const std::vector<std::pair<std::string, std::optional<std::string>>> exts = {
      {"Report.PDF", "pdf"},     {"a.tar.GZ", "gz"},   {"ÉTÉ.ÄÖ", "äö"}, {"README", std::nullopt},
      {".bashrc", std::nullopt}, {"..", std::nullopt}, {"x.", ""},
  };
  for (const auto& [name, ext] : exts) EXPECT_EQ(nudge_file_ext(name), ext) << name;

  EXPECT_EQ(nudge_excerpt(std::string(5000, 'a')).size(), 4096u);
  // "é" is two bytes; one starting at byte 4,095 would be cut in two, so it goes whole.
  const std::string text = std::string(4095, 'a') + "\xc3\xa9" + "b";
  EXPECT_EQ(nudge_excerpt(text), std::string(4095, 'a'));
  EXPECT_EQ(nudge_excerpt("short"), "short");
}

TEST(NudgeRules, MatchRequest) {
  EXPECT_EQ(nudge_saved_at(1'772'442'900'250), "2026-03-02T09:15:00.250+00:00");
  EXPECT_EQ(nudge_saved_at(1'772'442'900'000), "2026-03-02T09:15:00+00:00");
  EXPECT_EQ(nudge_saved_at(1'772'442'900'007), "2026-03-02T09:15:00.007+00:00");
  EXPECT_EQ(json_compact(nudge_match_request("a.pdf", "chosen", std::nullopt, 12, 1'772'442'900'000)),
            R"({"event":"file.saved","filename":"a.pdf","folder_kind":"chosen",)"
            R"("saved_at":"2026-03-02T09:15:00+00:00","size":12,"text_excerpt":null})");
  EXPECT_EQ(nudge_match_request("a", "downloads", std::nullopt, 1, 0).dump().find("\"event\""), 1u);
}

TEST(NudgeRules, CardOfAMatchAnswer) {
  const auto answer = nlohmann::json::parse(
      R"({"suggestion":{"id":"s1","title":"Close Q3?","kind":"task","body":"b","task_id":"t","task_subject":" T "}})");
  const std::optional<Card> card = nudge_card_from_answer(answer, "q3.xlsx", "xlsx");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->id, "nudge::s1");
  EXPECT_EQ(card->kind, CardKind::nudge);
  EXPECT_EQ(card->tier, "nudge:task");
  EXPECT_EQ(card->body, "b");
  EXPECT_EQ(card->primary, (CardAction{"accept", "Close it"}));
  EXPECT_EQ(card->secondary, (CardAction{"not_now", "Not now"}));
  EXPECT_EQ(card->nudge_id, "s1");
  EXPECT_EQ(card->task_id, "t");
  EXPECT_EQ(card->task_label, " T ");
  EXPECT_EQ(card->file_name, "q3.xlsx");
  EXPECT_EQ(card->subject, "xlsx");

  const std::optional<Card> plain = nudge_card_from_answer(
      nlohmann::json::parse(R"({"suggestion":{"id":"s2","title":"t","kind":3,"task_subject":"  "}})"), "",
      std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->tier, "nudge:suggestion");
  EXPECT_FALSE(plain->task_label);
  EXPECT_FALSE(plain->file_name);
  EXPECT_FALSE(plain->file_ext);
  EXPECT_EQ(plain->subject, "");

  for (const char* bad : {R"({})", R"({"suggestion":null})", R"({"suggestion":{"id":1,"title":"t"}})",
                          R"({"suggestion":{"id":"x"}})", R"([])"})
    EXPECT_FALSE(nudge_card_from_answer(nlohmann::json::parse(bad), "f", std::nullopt)) << bad;
}

}  // namespace
}  // namespace vory::core
