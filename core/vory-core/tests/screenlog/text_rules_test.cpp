#include "screenlog/text_rules.h"

#include <chrono>

#include "support.h"

namespace vory::core::screenlog_test {
namespace {

using TextRulesTest = ScreenlogTest;

// Expected texts as Perl's \b and the same four patterns give them.
TEST_F(TextRulesTest, RedactionReplacesTheFourKindsInOrder) {
  const std::pair<const char*, const char*> rows[] = {
      {"card 4111 1111 1111 1111 ok", "card [number redacted]ok"},
      {"card 4111-1111-1111-1111", "card [number redacted]"},
      {"1234567890123 and 123456789012", "[number redacted]and 123456789012"},
      {"12345678901234567890", "12345678901234567890"},
      {"1111-2222-3333-4444-5555", "[number redacted]5555"},
      {"4111  1111 1111 1111", "4111  1111 1111 1111"},
      {"١٢٣٤٥٦٧٨٩٠١٢٣٤٥٦", "[number redacted]"},
      {"key sk_live_abcdefghijklmnop.", "key [key redacted]"},
      {"sk-abcdefghijklmno", "sk-abcdefghijklmno"},
      {"xsk_live_abcdefghijklmnop", "xsk_live_abcdefghijklmnop"},
      {"skateboarding-championships", "skateboarding-championships"},
      {"ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefgh", "[key redacted]"},
      {"AKIAABCDEFGHIJKLMNOP and AIzaSyABCDEFGHIJKLMNOP ya29.a0AfH6SMBxyzxyzxyz xoxb-1234567890-abcdefgh",
       "[key redacted] and [key redacted] [key redacted] [key redacted]"},
      {"eyJhbGciOiJIUzI1.eyJzdWIiOiIx.abcdef", "[token redacted]"},
      {"eyJhbGciOiJIUzI1.eyJzdWIiOiIx.abcde", "eyJhbGciOiJIUzI1.eyJzdWIiOiIx.abcde"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa===", "[blob redacted]="},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "[blob redacted]"},
      // A combining mark and a connector punctuation are word characters: no boundary before the digits.
      {"e\u03011234567890123456 and x\u203F1234567890123456", "e\u03011234567890123456 and x\u203F1234567890123456"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(screenlog_redact(in), out) << in;
}

TEST_F(TextRulesTest, SecondPersonRewriteFollowsTheTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"The user opened the editor and reviewed their notes.", "You opened the editor and reviewed your notes."},
      {"The user's calendar shows a meeting.", "Your calendar shows a meeting."},
      {"Then the person is writing a reply.", "Then you are writing a reply."},
      {"Notes: the user tries again.", "Notes: You try again."},
      {"Colleagues said they would call.", "Colleagues said they would call."},
      {"Their report is due.", "Their report is due."},
      {"They watches the stream.", "You watch the stream."},
      {"THE USER WAS away", "You Were away"},
      {"Then, the user reviewed it", "Then, you reviewed it"},
      {"x\nthe user focuses", "x\nYou focuse"},
      {"a the user passes", "a you pass"},
      {"see the user.", "see you."},
      {"said they has", "said they has"},
      {"They has left.", "You have left."},
      {"reviewed the individual\u2019s notes", "reviewed your notes"},
      {"the users and the  user", "the users and the  user"},
      {"they're here", "You're here"},
      {"nothing to see", "nothing to see"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(second_person_rewrite(in), out) << in;
}

TEST_F(TextRulesTest, FiguresAreFoundAsTheEdgeCasesSay) {
  const auto figures = [](std::string title, std::string excerpt = "") {
    Entry e;
    e.title = std::move(title);
    e.excerpt = std::move(excerpt);
    return screenlog_figures({e});
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(figures("Paid $1,200.50."), V{"$1,200.50"});
  EXPECT_EQ(figures("Paid $1,200.50"), V{"$1,200.50"});
  EXPECT_EQ(figures("Paid $1,200.50 today"), V{});
  EXPECT_EQ(figures("Paid $1,200.50", "notes"), V{});
  EXPECT_EQ(figures("Paid $1,200.50", "- notes"), V{"$1,200.50"});
  EXPECT_EQ(figures("$5m deal and \u20B92 lakh"), (V{"$5m", "\u20B92 lakh"}));
  EXPECT_EQ(figures("\u20B92 lakhs, $5 million"), V{});
  EXPECT_EQ(figures("12% off 12%off 5 kg 5 kgs 40 containers 40 containerships"), (V{"12%", "5 kg", "40 containers"}));
  EXPECT_EQ(figures("USD 1,000 USD1000abc"), (V{"USD 1,000", "USD1000"}));
  EXPECT_EQ(figures("order PO-12345 arrived PO-12346x P-12347"), V{"PO-12345"});

  std::vector<Entry> many(2);
  for (int i = 0; i < 20; ++i) many[i % 2].excerpt += " ID-" + std::to_string(100 + i);
  many[1].title = "ID-100";
  const V got = screenlog_figures(many);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ID-100"), 1);
}

TEST_F(TextRulesTest, SentencesNumbersAndNamesAreCheckedAgainstTheWindow) {
  using V = std::vector<std::string>;
  EXPECT_EQ(screenlog_sentences("It rose 5%. Then fell."), (V{"It rose 5%.", "Then fell."}));
  EXPECT_EQ(screenlog_sentences("It rose 3.5 points"), V{"It rose 3.5 points"});
  EXPECT_EQ(screenlog_sentences("Done.Next"), V{"Done.Next"});
  EXPECT_EQ(screenlog_sentences("e.g. this\r\nline two\n\n"), (V{"e.g.", "this", "line two"}));

  EXPECT_EQ(screenlog_grounded_text("Revenue was 1,200 in March. Fine.", "total 31200"),
            "Revenue was 1,200 in March. Fine.");
  EXPECT_EQ(screenlog_grounded_text("Revenue was 1,200 in March. Fine.", "total 1.200"), "Fine.");
  EXPECT_EQ(screenlog_grounded_text("In 2019 it began.", "nothing"), "");

  const V names = {"Acme", "acme", "", "cme", "Zed"};
  EXPECT_EQ(screenlog_keep_mentioned(names, "Acme Corp", 12), (V{"Acme", "", "cme"}));
  V twenty(20, "Acme");
  EXPECT_EQ(screenlog_keep_mentioned(twenty, "Acme", 12).size(), 12u);

  Entry a = entry(1, 2, "Code", "main.cpp");
  a.excerpt = "int x;";
  Entry b = entry(3, 4, "Mail", "Inbox");
  EXPECT_EQ(screenlog_window_text({a, b}), "Code main.cpp int x;\nMail Inbox ");
}

TEST_F(TextRulesTest, TheExtractiveSummaryNamesAppsAndTitles) {
  using V = std::vector<std::string>;
  EXPECT_EQ(screenlog_extractive_summary({entry(1, 2, "A", "t", 0.9995)}).first, "Little to report in this window.");
  EXPECT_EQ(screenlog_extractive_summary(
                {entry(1, 2, "A", "t", 0.3337), entry(1, 2, "A", "t", 0.3337), entry(1, 2, "A", "t", 0.3337)})
                .first,
            "Little to report in this window.");
  EXPECT_EQ(screenlog_extractive_summary({entry(1, 2, "A", "t", 1.0)}).first, "A.");
  EXPECT_EQ(screenlog_extractive_summary({entry(1, 2, "", "(untitled)", 30)}),
            (std::pair<std::string, V>{"Screen activity.", {}}));

  const std::string long_line = "This is the line of the excerpt that is long enough. And more.";
  std::vector<Entry> w = {entry(1, 2, "Code", "one", 50),   entry(1, 2, "Mail", "two", 40),
                          entry(1, 2, "Code", " ONE ", 10), entry(1, 2, "Mail", "three", 30),
                          entry(1, 2, "Code", "four", 25),  entry(1, 2, "Mail", "five", 21),
                          entry(1, 2, "Code", "six", 19)};
  w[0].excerpt = std::string(39, 'x');
  w[2].excerpt = "short\n  " + long_line + "\n";
  w[3].excerpt = "He said \"hi\" to everyone in the room today, then left.";
  const auto [narrative, lines] = screenlog_extractive_summary(w);
  EXPECT_EQ(narrative, "Code and Mail, mostly \"one\", \"two\" and \"three\".");
  EXPECT_EQ(lines, (V{"\"one\" in Code: This is the line of the excerpt that is long enough.", "\"two\" in Mail",
                      "\"three\" in Mail: He said 'hi' to everyone in the room today, then left.", "\"four\" in Code",
                      "\"five\" in Mail"}));

  const std::vector<AppTime> apps =
      screenlog_top_apps({entry(1, 2, "b", "", 1), entry(1, 2, "a", "", 1), entry(1, 2, "B ", "", 1)}, 8);
  EXPECT_EQ(apps, (std::vector<AppTime>{{"b", 2000}, {"a", 1000}}));
  EXPECT_EQ(screenlog_entry_ms(std::nan("")), 0);
  EXPECT_EQ(screenlog_entry_ms(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(screenlog_entry_ms(-0.0019), -1);
}

}  // namespace
}  // namespace vory::core::screenlog_test
