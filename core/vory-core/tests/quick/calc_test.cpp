#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "calc/calc.h"
#include "calc/engine.h"

namespace vory::calc {
namespace {

using ::testing::Optional;

struct AnswerCase {
  const char* query;
  std::optional<std::string> result;  // nullopt: no answer
  std::optional<double> value;
  std::optional<std::string> note;
};

class CalcAnswerTest : public ::testing::TestWithParam<AnswerCase> {
 protected:
  static void SetUpTestSuite() { calc_engine_load(); }
};

TEST_P(CalcAnswerTest, AnswersAsTheQueryReads) {
  const AnswerCase& c = GetParam();
  const std::optional<CalcAnswer> a = calc_answer(c.query);
  if (!c.result) {
    EXPECT_EQ(a, std::nullopt) << c.query << " gave " << (a ? a->result : "");
    return;
  }
  ASSERT_TRUE(a.has_value()) << c.query;
  EXPECT_EQ(a->result, *c.result) << c.query;
  EXPECT_EQ(a->value, c.value) << c.query;
  EXPECT_EQ(a->note, c.note) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Queries, CalcAnswerTest,
    ::testing::Values(
        AnswerCase{"2+2", "4", 4.0, {}}, AnswerCase{"  2+2 ", "4", 4.0, {}}, AnswerCase{"calc 7*6", "42", 42.0, {}},
        AnswerCase{"What is 7*6", "42", 42.0, {}}, AnswerCase{"3 × 4", "12", 12.0, {}},
        AnswerCase{"8 ÷ 2", "4", 4.0, {}}, AnswerCase{"1,000 * 3", "3000", 3000.0, {}},
        AnswerCase{"1,00,000 + 1", "100001", 100001.0, {}}, AnswerCase{"5-3", "2", 2.0, {}},
        AnswerCase{"10-12", "-2", -2.0, {}}, AnswerCase{"100 - 200", "-100", -100.0, {}},
        AnswerCase{"sqrt(16)", "4", 4.0, {}}, AnswerCase{"SQRT (16)", "4", 4.0, {}},
        AnswerCase{"20% off 50", "40", 40.0, "20% off 50"}, AnswerCase{"15% tip on 80", "92", 92.0, "Tip 12 on 80"},
        AnswerCase{"15 % tip 80", "92", 92.0, "Tip 12 on 80"}, AnswerCase{"200 + 15%", "230", 230.0, {}},
        AnswerCase{"1/3", "\u2248 0.3333333333", 0.3333333333, {}}, AnswerCase{"sin(30)", "\u2248 0.5", 0.5, {}},
        // no answer: not math, a date, a forbidden sign, an engine error or an echo
        AnswerCase{"what's 2 x 3", {}, {}, {}}, AnswerCase{"555-1234", {}, {}, {}}, AnswerCase{"100-200", {}, {}, {}},
        AnswerCase{"2024-05-01", {}, {}, {}}, AnswerCase{"2024-05-01 + 1", {}, {}, {}},
        AnswerCase{"1/2/2024", {}, {}, {}}, AnswerCase{"x=2+2", {}, {}, {}}, AnswerCase{"a\\b 2+2", {}, {}, {}},
        AnswerCase{"x://y 2+2", {}, {}, {}}, AnswerCase{"me@x 2+2", {}, {}, {}}, AnswerCase{"1/0", {}, {}, {}},
        AnswerCase{"hello", {}, {}, {}}, AnswerCase{"rand() + 1", {}, {}, {}}, AnswerCase{"now + 1", {}, {}, {}},
        AnswerCase{"uptime + 1", {}, {}, {}}, AnswerCase{"5 usd * 2", {}, {}, {}}, AnswerCase{"3 m to eur", {}, {}, {}},
        AnswerCase{"1000000!", {}, {}, {}}, AnswerCase{"10^10^10", {}, {}, {}},
        // division by zero, which the engine leaves standing as a quotient instead of an error
        AnswerCase{"10/0", {}, {}, {}}, AnswerCase{"2/(1-1)", {}, {}, {}}, AnswerCase{"-3/0", {}, {}, {}},
        AnswerCase{"5 km / 0", {}, {}, {}}, AnswerCase{"0/0 + 1", {}, {}, {}}));

TEST(CalcAnswer, UnitConversionsReachTheEngineAsConversions) {
  calc_engine_load();
  // "in" is the conversion word, not the inch; the result carries a unit and so has no value.
  for (const char* q : {"5 km in miles", "5 km to miles", "5 km into miles", "5 km as miles"}) {
    const auto a = calc_answer(q);
    ASSERT_TRUE(a.has_value()) << q;
    EXPECT_THAT(a->result, ::testing::HasSubstr("3.10685596")) << q;
    EXPECT_THAT(a->result, ::testing::Not(::testing::HasSubstr("yd"))) << q;  // no mixed units
    EXPECT_EQ(a->value, std::nullopt) << q;
  }
  const auto inches = calc_answer("5 in to cm");
  ASSERT_TRUE(inches.has_value());
  EXPECT_EQ(inches->result, "12.7 cm");
}

// Ordinary search texts pass the math test through a math word or an operator; the engine must not
// turn their words into products of unit letters, prefixes or free symbols.
TEST(CalcAnswer, OrdinarySearchTextsGiveNoAnswer) {
  calc_engine_load();
  for (const char* q : {"2 in paris", "10 to london", "page 3 of the report", "2 as banana", "5 in tokyo",
                        "25:00 to tokyo", "9:75 pm in ist", "3 kpa", "notes from 2 weeks ago in slack",
                        "invoice 42 to finance", "top 10 of the year", "call me at 5 - 6", "room 101 + 2",
                        "meet at 3pm - 4pm", "2 x + 1", "I have 2 dogs + 3 cats", "1 per day", "chapter 4 in draft"}) {
    const auto a = calc_answer(q);
    EXPECT_EQ(a, std::nullopt) << q << " gave " << (a ? a->result : "");
  }
}

TEST(CalcAnswer, RealCalculationsStillAnswer) {
  calc_engine_load();
  struct Case {
    const char* query;
    const char* result;
  };
  for (const Case& c : {Case{"2+3*4", "14"}, Case{"5 km in miles", "\u2248 3.106855961 mi"}, Case{"sqrt(16)", "4"},
                        Case{"5 km/h to mph", "\u2248 3.106855961 mph"}, Case{"3 GiB to MB", "3221.225472 MB"},
                        Case{"10 mod 3", "1"}, Case{"5 ft to m", "1.524 m"}, Case{"2 hours in minutes", "120 min"},
                        Case{"12 per 3", "4"}, Case{"3 times 4", "12"}, Case{"3 * 2 m", "6 m"}, Case{"2^10", "1024"},
                        Case{"10 kg to lb", "\u2248 22.04622622 lb"}}) {
    const auto a = calc_answer(c.query);
    EXPECT_EQ(a ? a->result : "no answer", c.result) << c.query;
  }
}

TEST(CalcAnswer, LongQueriesAreRefusedBeforeTheEngine) {
  std::string q = "1+1";
  q.append(98, ' ');
  q += "+1";  // 101 bytes, still 101 after trimming
  EXPECT_EQ(calc_answer(q), std::nullopt);
  EXPECT_FALSE(calc_is_math(q));
}

TEST(CalcAnswer, QuestionMarkKeptSoPercentFormsDoNotMatch) {
  EXPECT_EQ(calc_expression("what is 20% off 50?").expression, "20% off 50?");
  EXPECT_EQ(calc_expression("20% off 50").expression, "50 * (1 - 20 / 100)");
  EXPECT_EQ(calc_expression("50% - 10%").expression, "(50%) * (1 - 10 / 100)");
  EXPECT_EQ(calc_expression("1,00,000.5 + 1,000,000").expression, "100000.5 + 1000000");
  EXPECT_EQ(calc_expression("7 \u2013 2").expression, "7 - 2");
}

TEST(CalcMath, WordsOperatorsAndHyphens) {
  struct Case {
    const char* q;
    bool math;
  };
  for (const Case& c : {Case{"5-3", true}, Case{"10-12", true}, Case{"555-1234", false}, Case{"2020-2021", false},
                        Case{"100-200", false}, Case{"100 - 200", true}, Case{"12-345", false}, Case{"12-34", true},
                        Case{"5 km in miles", true}, Case{"5 kmin miles", false}, Case{"3 plus 4", true},
                        Case{"(2)(3)", false}, Case{"50%+1", true}, Case{"sqrt(2)", true}})
    EXPECT_EQ(calc_is_math(c.q), c.math) << c.q;
  EXPECT_TRUE(has_math_word("été of 5"));
  EXPECT_FALSE(has_math_word("often 5"));
  EXPECT_TRUE(has_math_word("5off"));  // digits separate runs of letters
}

TEST(CalcHelpers, CurrencyCodesRatesAndFormatting) {
  EXPECT_EQ(currency_code(" usd "), "USD");
  EXPECT_EQ(currency_code("€"), "EUR");
  EXPECT_EQ(currency_code("₹"), "INR");
  EXPECT_EQ(currency_code("us$"), std::nullopt);
  EXPECT_EQ(currency_code("xyz"), std::nullopt);
  EXPECT_EQ(currency_code("dollars"), std::nullopt);
  const std::map<std::string, double> rates{{"EUR", 0.92}, {"ZZZ", 0.0}, {"NEG", -1.0}};
  EXPECT_THAT(currency_rate_known({}, "USD"), Optional(1.0));
  EXPECT_THAT(currency_rate_known(rates, "EUR"), Optional(0.92));
  EXPECT_EQ(currency_rate_known(rates, "ZZZ"), std::nullopt);
  EXPECT_EQ(currency_rate_known(rates, "NEG"), std::nullopt);
  EXPECT_EQ(currency_rate_known(rates, "GBP"), std::nullopt);
  struct F {
    double v;
    unsigned d;
    const char* out;
  };
  for (const F& f : {F{1234.5, 2, "1234.5"}, F{2.0, 2, "2"}, F{0.004, 2, "0"}, F{0.125, 4, "0.125"}, F{10, 0, "10"},
                     F{100, 0, "100"}, F{12.50, 2, "12.5"}, F{-3.0, 2, "-3"}, F{92.499, 2, "92.5"},
                     F{0.0123, 6, "0.0123"}, F{2.5, 0, "2"}})
    EXPECT_EQ(format_trimmed(f.v, f.d), f.out) << f.v << " " << f.d;
}

TEST(CalcHelpers, NumericValueAndSquash) {
  EXPECT_THAT(calc_numeric_value("1,234.5"), Optional(1234.5));
  EXPECT_THAT(calc_numeric_value("-2e3"), Optional(-2000.0));
  EXPECT_EQ(calc_numeric_value("3.1 mi"), std::nullopt);
  EXPECT_EQ(calc_numeric_value("1e999"), std::nullopt);
  EXPECT_EQ(calc_numeric_value(" 4"), std::nullopt);
  EXPECT_EQ(squash_text(" 1, 0\u00A0A "), "10a");
}

// Hostile expressions from several threads: each answers nothing within the deadline (plus scheduling
// slack), and the engine's one lock keeps them from racing.
long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  return -1;
}

TEST(CalcEngine, HostileExpressionsAnswerNothingWithinTheDeadline) {
  calc_engine_load();
  calc_answer("1000000!");  // the first evaluation's one-time allocations are not growth
  const long threads_before = status_field("Threads:");
  const long rss_before = status_field("VmRSS:");
  std::string nested = "2";
  for (int i = 0; i < 49; ++i) nested = "(" + nested + ")";
  nested += "^99999999!";
  const std::vector<std::string> hostile = {"1000000!", "10^10^10", nested, "(10^10^10)!", "99999999999^99999999999"};
  std::atomic<int> slow{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 125; ++i) {  // 1,000 in all
        const std::string& q = hostile[static_cast<std::size_t>(i + t) % hostile.size()];
        const auto start = std::chrono::steady_clock::now();
        if (calc_answer(q)) ++answered;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(170)) ++slow;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), 0);
#ifndef __SANITIZE_THREAD__  // the sanitizer slows every step and runs threads and memory of its own
  EXPECT_EQ(slow.load(), 0);
  EXPECT_EQ(status_field("Threads:"), threads_before) << "the engine leaves no thread behind";
  EXPECT_LT(status_field("VmRSS:") - rss_before, 64 * 1024) << "kB of growth";
#else
  (void)threads_before;
  (void)rss_before;
#endif
}

TEST(CalcEngine, ADeadlineInThePastGivesNothing) {
  calc_engine_load();
  EXPECT_EQ(calc_evaluate_until("2+2", std::chrono::steady_clock::now() - std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_THAT(calc_evaluate("2+2"), Optional(std::string("4")));
}

}  // namespace
}  // namespace vory::calc
