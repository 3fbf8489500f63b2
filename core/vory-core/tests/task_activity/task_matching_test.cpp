// Task matching over plain texts and task objects: the rules, the choice of one task, the sending verbs,
// the suggestion, and the small text helpers the pass and the cards use.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daylog/references.h"
#include "text/pattern.h"
#include "task_activity/matching.h"
#include "task_activity/suggest.h"
#include "task_activity/tasks.h"
#include "text/text.h"

namespace vory::core {
namespace {

using nlohmann::json;

TEST(TaskMatching, Rules) {
  struct Case {
    const char* name;
    std::string text;
    json tasks;
    std::optional<std::string> task_id;
    std::string reason;
    float score;
    std::optional<std::string> matched;
  };
  const json acme = {
      {"id", "t1"}, {"status", "open"}, {"title", "Send packing list"}, {"counterparty", "ACME Foods Ltd"}};
  const Case cases[] = {
      {"typed_po", "Re: PO# 4500123 shipped", json::array({{{"id", "a"}, {"description", "PO 4500123"}}}), "a", "typed",
       0.95f, "PO# 4500123"},
      {"code", "Invoice_7781.pdf", json::array({{{"id", "a"}, {"code", "7781"}}}), "a", "ref", 0.95f, "7781"},
      {"code_runs_on", "Invoice_7781.pdf", json::array({{{"id", "a"}, {"code", "77812"}}}), std::nullopt, "", 0,
       std::nullopt},
      {"bare_az", "see AZ 20231", json::array({{{"id", 17}, {"description", "ref 20231 pending"}}}), "17", "bare",
       0.85f, "AZ 20231"},
      {"year_is_no_number", "see AZ 2023", json::array({{{"id", "a"}, {"description", "ref 2023 pending"}}}),
       std::nullopt, "", 0, std::nullopt},
      {"two_equal_tasks", "PO 4500123",
       json::array({{{"id", "a"}, {"title", "PO 4500123"}}, {{"id", "b"}, {"ref", "PO 4500123"}}}), std::nullopt, "", 0,
       std::nullopt},
      {"fuzzy", "Packing list ACME Foods.pdf", json::array({acme}), "t1", "fuzzy", 0.65f, "packing list"},
      {"fuzzy_needs_counterparty", "Packing list ACME Foods.pdf",
       json::array({{{"id", "t1"}, {"title", "Send packing list"}, {"counterparty", "Globex"}}}), std::nullopt, "", 0,
       std::nullopt},
      {"no_id_no_candidate", "Invoice_7781.pdf", json::array({{{"code", "7781"}}, {{"id", nullptr}, {"code", "7781"}}}),
       std::nullopt, "", 0, std::nullopt},
      // A code too long to find in the text still leaves the bare numbers to the later rules.
      {"long_code", "see AZ 20231",
       json::array({{{"id", "a"}, {"code", std::string(30'000, 'x') + "1"}, {"description", "ref 20231"}}}), "a",
       "bare", 0.85f, "AZ 20231"},
      {"long_code_not_ascii", "see AZ 20231",
       json::array({{{"id", "b"}, {"code", std::string(30'000, 'x') + "\u00dc1"}, {"description", "ref 20231"}}}), "b",
       "bare", 0.85f, "AZ 20231"},
      {"stronger_wins", "PO 4500123 packing list ACME Foods",
       json::array({acme, {{"id", "t2"}, {"description", "order PO-4500123"}}}), "t2", "typed", 0.95f, "PO 4500123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BackendTask> tasks(c.tasks.begin(), c.tasks.end());
    std::optional<TaskMatch> m = match_task(c.text, tasks);
    ASSERT_EQ(m.has_value(), c.task_id.has_value());
    if (!m) continue;
    EXPECT_EQ(m->task_id, *c.task_id);
    EXPECT_EQ(m->reason, c.reason);
    EXPECT_FLOAT_EQ(m->score, c.score);
    EXPECT_EQ(m->matched, c.matched);
  }
}

TEST(TaskMatching, OneTitleWordOfThreeGivesExactlyTheFloor) {
  // T = {alpha, beta, gamma}: one of them present, 0.5 + 0.15 / 3 in 32-bit floats.
  const std::vector<BackendTask> tasks = {{{"id", "t"}, {"title", "alpha beta gamma"}, {"counterparty", "Globex"}}};
  std::optional<TaskMatch> m = match_task("Globex alpha invoice.pdf", tasks);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->reason, "fuzzy");
  EXPECT_GE(m->score, 0.55f);
  EXPECT_EQ(m->matched, "invoice");
}

TEST(TaskMatching, HugeTextsEndWithinTheLimits) {
  std::string text;
  while (text.size() < (1u << 20)) text += "PO   INV  PO.\t ";
  const std::vector<BackendTask> tasks = {{{"id", "t"}, {"code", "7781"}, {"counterparty", "Globex"}}};
  EXPECT_FALSE(match_task(text, tasks));
}

TEST(TaskMatching, CodesMatchCaselessWithNoLetterOrDigitBeside) {
  struct Case {
    const char* code;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"C-7001", "see c-7001.", true},
      {"C-7001", "see C-70011", false},
      {"C-7001", "xc-7001", false},
      {"C-7001", "C-7001", true},
      {"C-7001", "c-7001x c-7001", true},
      {"a.b+1(2)", "is A.B+1(2)!", true},
      {"a.b+1(2)", "is aXb+1(2)", false},
      {"7781", "\xff 7781 \xfe", true},
      {"7781",
       "\xff"
       "7781",
       true},
      {"ab-123", "\u00fcber AB-123.", true},
      {"ab-123", "\u00fcberab-123", false},
      {"\u00e9-777", "\u00c9-777", true},
      // The pattern engine takes the long s for "s" and the Kelvin sign for "k", letters beside a code too.
      {"sku-1234", "order \u017Fku-1234 shipped", true},
      {"sku-1234", "order \u017F\u212Au-1234 \u00e9", true},
      {"sku-1234", "order sku-1234\u017F \u00e9", false},
      {"ab-123", "\u212Aab-123", false},
      {"ab-123", "ab-123\u212A", false},
      {"ab-123", "\u212A ab-123", true},
      {"\u212Aa-123", "ka-123", true},
      {"ka-123", "\u212AA-123", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<BackendTask> tasks = {{{"id", "t"}, {"code", c.code}}};
    std::optional<TaskMatch> m = match_task(c.text, tasks);
    EXPECT_EQ(m.has_value(), c.match) << c.code;
    if (m) {
      EXPECT_EQ(m->reason, "ref");
    }
  }
  // A code that is not well-formed UTF-8 has no pattern: the task gives no candidate, not even from its
  // reference.
  const std::vector<BackendTask> bad = {{{"id", "t"},
                                         {"code",
                                          "\xff"
                                          "123"},
                                         {"ref", "7781"}}};
  EXPECT_FALSE(
      match_task("\xff"
                 "123 7781",
                 bad));
}

TEST(TaskMatching, TasksWhoseFieldsJoinToTheSameTextStayApart) {
  // Both tasks' fields join to the same task text; their title words differ.
  const std::string text = "Packing list ACME Foods.pdf";
  const BackendTask two_words = {
      {"id", "a"}, {"title", "packing \n qqq"}, {"description", "rrr"}, {"counterparty", "ACME Foods"}};
  const BackendTask one_word = {
      {"id", "b"}, {"title", "packing"}, {"description", "qqq \n rrr"}, {"counterparty", "ACME Foods"}};
  for (int round = 0; round < 2; ++round) {
    std::optional<TaskMatch> a = match_task(text, {two_words});
    std::optional<TaskMatch> b = match_task(text, {one_word});
    ASSERT_TRUE(a && b);
    EXPECT_FLOAT_EQ(a->score, 0.5f + 0.15f / 2 + 0.05f);
    EXPECT_FLOAT_EQ(b->score, 0.65f);
  }
}

// The rules written out as plainly as they read: every task worked out afresh on every call, the code
// and reference rule with its own pattern run by the engine, and a stable sort of every candidate.
std::optional<TaskMatch> plain_match(std::string_view text, const std::vector<BackendTask>& tasks) {
  const auto blanks = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
  };
  const std::vector<Reference> ev_refs = extract_references(text);
  const std::optional<std::string> kind = document_kind_of(strip_extension(text));
  std::string joined;
  for (std::size_t from = 0;;) {
    const std::size_t nl = text.find('\n', from);
    if (from > 0) joined += ' ';
    joined += strip_extension(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  const std::unordered_set<std::string> ev_words = token_set(joined);
  const std::string search = blanks(text);
  struct Candidate {
    std::optional<std::string> matched;
    std::string reason;
    float score;
    const BackendTask* task;
  };
  std::vector<Candidate> candidates;
  const auto bare = [](const std::string& d) {
    return d.size() >= 4 && !(d.size() == 4 && (d.starts_with("19") || d.starts_with("20")));
  };
  for (const BackendTask& task : tasks) {
    if (!task.is_object() || !task.contains("id") || task["id"].is_null()) continue;
    std::string task_text;
    for (const char* key : {"title", "description", "ref", "subject", "counterparty", "next_action", "code"}) {
      if (std::string_view(key) != "title") task_text += " \n ";
      task_text += task_text_field(task, key);
    }
    task_text = blanks(task_text);
    const std::vector<Reference> task_refs = extract_references(task_text);
    std::optional<Candidate> c;
    for (const Reference& e : ev_refs) {
      for (const Reference& t : task_refs) {
        if (!c && e.kind == t.kind && e.value == t.value) c = Candidate{e.raw, "typed", 0.95f, &task};
      }
    }
    bool unbuildable = false;
    for (const char* key : {"code", "ref"}) {
      if (c || unbuildable) break;
      const std::string field = task_text_field(task, key);
      const std::string v(trim_unicode(field));
      std::string alnum;
      for (char ch : v) {
        if (std::isalnum(static_cast<unsigned char>(ch))) alnum += ch;
      }
      if (alnum.size() < 3 || alnum.find_first_of("0123456789") == std::string::npos) continue;
      std::string pattern = "(?i)(^|[^A-Za-z0-9])";
      for (char ch : v) {
        if (std::string_view("\\.+*?()|[]{}^$#&-~").find(ch) != std::string_view::npos) pattern += '\\';
        pattern += ch;
      }
      pattern += "($|[^A-Za-z0-9])";
      const std::optional<Pattern> p = Pattern::compile(pattern, false);
      if (!p) {
        unbuildable = true;
      } else if (regex_search(p->code(), search)) {
        c = Candidate{v, "ref", 0.95f, &task};
      }
    }
    if (unbuildable) continue;
    for (const Reference& e : ev_refs) {
      const std::string d = longest_digit_run(e.value);
      if (!c && bare(d) && contains_standalone_number(task_text, d)) c = Candidate{e.raw, "bare", 0.85f, &task};
    }
    for (const Reference& t : task_refs) {
      const std::string d = longest_digit_run(t.value);
      if (!c && bare(d) && contains_standalone_number(search, d)) c = Candidate{t.raw, "bare", 0.85f, &task};
    }
    if (!c && kind) {
      const std::unordered_set<std::string> cp = token_set(task_text_field(task, "counterparty"));
      std::unordered_set<std::string> title =
          token_set(task_text_field(task, "title") + " " + task_text_field(task, "subject"));
      std::size_t cp_shared = 0, title_shared = 0;
      for (const std::string& w : cp) {
        cp_shared += ev_words.count(w);
        title.erase(w);
      }
      for (const std::string& w : title) title_shared += ev_words.count(w);
      if (cp_shared > 0) {
        float s = 0.5f;
        if (!title.empty()) s = 0.5f + 0.15f * static_cast<float>(title_shared) / static_cast<float>(title.size());
        if (cp_shared >= 2) s += 0.05f;
        s = std::min(s, 0.65f);
        if (s >= 0.55f) c = Candidate{kind, "fuzzy", s, &task};
      }
    }
    if (c) candidates.push_back(*c);
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.size() >= 2 && std::fabs(candidates[0].score - candidates[1].score) < 0.000001f) return std::nullopt;
  return TaskMatch{*task_id_text(*candidates[0].task), candidates[0].matched, candidates[0].reason,
                   candidates[0].score};
}

// Random texts and task lists built from pieces that reach every rule, their edges and the characters
// the engine folds (the long s, the Kelvin sign), against the plain form; the task lists are drawn from
// a small pool so later calls meet tasks an earlier call has seen.
TEST(TaskMatching, AgreesWithThePlainRulesOnRandomTextsAndTasks) {
  const std::vector<std::string> pieces = {"PO# 4500123",
                                           "PO 4500123",
                                           "purchase order no. AB-12345-X",
                                           "INV-2024/117",
                                           "invoice 7781",
                                           "Invoice_7781.pdf",
                                           "AZ 20231",
                                           "AZ2023",
                                           "CSQU 305438 3",
                                           "csqu3054384",
                                           "7781",
                                           "77812",
                                           "20231",
                                           "2023",
                                           "x7781",
                                           "7781y",
                                           "ab-12",
                                           "AB-12",
                                           "\u017F12",
                                           "s12",
                                           "\u212A-123",
                                           "k-123",
                                           "A.B(3)",
                                           "x+1",
                                           "\u00dc-77",
                                           "packing list",
                                           "ACME",
                                           "Foods",
                                           "Ltd",
                                           "report",
                                           "budget",
                                           "contract",
                                           "Globex",
                                           "send",
                                           "final",
                                           ".pdf",
                                           ".xlsx",
                                           "_",
                                           "-",
                                           "\n",
                                           " ",
                                           "#",
                                           "\u00e9t\u00e9",
                                           "stra\u00dfe",
                                           "Quote",
                                           "order"};
  const std::vector<std::string> codes = {"7781",
                                          "77812",
                                          "ab-12",
                                          "AB-12",
                                          "s12",
                                          "k-123",
                                          "A.B(3)",
                                          "x+1",
                                          "\u00dc-77",
                                          "4500123",
                                          "  20231 ",
                                          "12",
                                          "abc",
                                          "[7]",
                                          "CSQU3054383",
                                          std::string(300, 'k') + "7",
                                          std::string(300, 'x') + "\u00dc1"};
  std::mt19937 rng(14114);
  const auto pick = [&rng](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // Words alone, for the rule of the counterparty and the document kind.
  const std::vector<std::string> words = {"packing list", "ACME",    "Foods", "Ltd",   "Globex",    "report", "budget",
                                          "contract",     "invoice", "Quote", "send",  "final",     "Inc",    "list",
                                          ".pdf",         "_",       "\n",    "order", "Acme_Foods"};
  const auto phrase = [&](std::size_t most) {
    const std::vector<std::string>& from = rng() % 3 == 0 ? words : pieces;
    std::string s;
    for (std::size_t n = rng() % (most + 1); n > 0; --n) s += pick(from) + (rng() % 3 == 0 ? "" : " ");
    return s;
  };
  std::vector<BackendTask> pool;
  for (int i = 0; i < 40; ++i) {
    if (i % 19 == 18) {
      pool.push_back(json::array({1, 2}));
      continue;
    }
    json t = json::object();
    switch (i % 7) {
      case 0:
        break;  // no id
      case 1:
        t["id"] = nullptr;
        break;
      case 2:
        t["id"] = i;
        break;
      default:
        t["id"] = fmt::format("t{}", i);
    }
    t["title"] = phrase(3);
    if (rng() % 2) t["description"] = phrase(5);
    if (rng() % 2) t["code"] = pick(codes);
    if (rng() % 3 == 0) t["ref"] = rng() % 4 == 0 ? json(7781) : json(pick(codes));
    if (rng() % 2) t["counterparty"] = pick({"ACME Foods Ltd", "Globex", "Acme", "", "Foods Inc"});
    if (rng() % 3 == 0) t["subject"] = phrase(2);
    if (rng() % 4 == 0) t["next_action"] = phrase(2);
    pool.push_back(std::move(t));
  }
  for (int round = 0; round < 20'000; ++round) {
    std::vector<BackendTask> tasks;
    for (std::size_t n = rng() % 6 + 1; n > 0; --n) tasks.push_back(pool[rng() % pool.size()]);
    const std::string text = phrase(6);
    const std::optional<TaskMatch> got = match_task(text, tasks);
    const std::optional<TaskMatch> want = plain_match(text, tasks);
    const auto shown = [](const std::optional<TaskMatch>& m) {
      return m ? fmt::format("{}/{}/{}/{}", m->task_id, m->reason, m->matched.value_or("-"), m->score) : "none";
    };
    ASSERT_EQ(shown(got), shown(want)) << "round " << round << ", text: " << text << "\ntasks: "
                                       << json(tasks).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(TaskMatching, SendingVerbs) {
  const std::pair<const char*, bool> cases[] = {
      {"Email the invoice to Ann", true}, {"e-mail it", true},     {"  Send  ", true}, {"Emailing", false},
      {"Resend invoice", false},          {"FORWARD to Bo", true}, {"", false},        {"send-off", false},
      {"Submit\u00e9 it", false},         {"reply\u00a0now", true}};
  for (const auto& [text, yes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(starts_with_sending_verb(text), yes);
  }
}

TEST(TaskMatching, SuggestionNeedsAMailAndASign) {
  const BackendTask send = {{"id", "t"}, {"title", "Send the proof"}};
  const BackendTask plain = {{"id", "t"}, {"title", "Proof"}};
  const BackendTask next = {{"id", "t"}, {"title", "Proof"}, {"next_action", "share with Ann"}};
  EXPECT_EQ(suggestion_for("file", 0.95f, send, true, true), std::nullopt);
  EXPECT_EQ(suggestion_for("mail", 0.95f, send, false, false), Suggestion::Done);
  EXPECT_EQ(suggestion_for("mail", 0.6f, send, false, false), Suggestion::Note);
  EXPECT_EQ(suggestion_for("mail", 0.95f, plain, false, false), Suggestion::Note);
  EXPECT_EQ(suggestion_for("mail", 0.95f, plain, true, false), Suggestion::Done);
  EXPECT_EQ(suggestion_for("mail", 0.95f, plain, false, true), Suggestion::Done);
  EXPECT_EQ(suggestion_for("mail", 0.95f, next, false, false), Suggestion::Done);
}

TEST(TaskMatching, AttachmentsCountByRecentLabelOrStrongMatch) {
  const BackendTask task = {{"id", "t"}, {"code", "7781"}};
  EXPECT_TRUE(attachment_matches_task({" report.PDF "}, {"Report.pdf"}, task));
  EXPECT_TRUE(attachment_matches_task({"x.doc", "Invoice 7781.pdf"}, {}, task));
  EXPECT_FALSE(attachment_matches_task({"Invoice 7782.pdf"}, {"other.pdf"}, task));
}

TEST(TaskMatching, TextHelpers) {
  EXPECT_EQ(strip_extension("report.final version"), "report.final version");
  EXPECT_EQ(strip_extension("archive.tar.gz"), "archive.tar");
  EXPECT_EQ(strip_extension(".pdf"), "");
  EXPECT_EQ(file_extension(std::string("photo.JPEG")), "JPEG");
  EXPECT_EQ(file_extension(std::string("notes")), std::nullopt);
  EXPECT_EQ(file_extension(std::nullopt), std::nullopt);
  EXPECT_EQ(longest_digit_run("a12b3456c7890"), "3456");
  EXPECT_TRUE(contains_standalone_number("x 123456 and 1234", "1234"));
  EXPECT_FALSE(contains_standalone_number("12345", "1234"));
  EXPECT_EQ(token_set("The_Final ACME-invoice v2.pdf a"), (std::unordered_set<std::string>{"acme", "invoice"}));
  EXPECT_EQ(recipients_text({" ", "Ann"}), "Ann");
  EXPECT_EQ(recipients_text({}), "the recipients");
  EXPECT_EQ(recipients_text({"Ann", "Bo"}), "Ann and Bo");
  EXPECT_EQ(recipients_text({"Ann", "Bo", "Cy"}), "Ann, Bo and 1 more");
  EXPECT_EQ(evidence_text(MailEvidence{"Hi", {"a"}, {"x.pdf", "y.pdf"}}), "Hi\nx.pdf\ny.pdf");
  EXPECT_EQ(evidence_text(FileEvidence{"a.pdf", "downloads", std::nullopt}), "a.pdf\n");
}

TEST(TaskMatching, ShortTitles) {
  const std::string sixty(60, 'x');
  EXPECT_EQ(short_task_title(sixty), sixty);
  // The last blank within the first 60 characters at byte 45: cut there.
  const std::string seventy = std::string(45, 'a') + " " + std::string(24, 'b');
  EXPECT_EQ(short_task_title(seventy), std::string(45, 'a') + "\u2026");
  // At byte 20 it is too early: the 60 characters stay, less trailing blanks.
  const std::string early = std::string(20, 'a') + " " + std::string(40, 'b');
  EXPECT_EQ(short_task_title(early), early.substr(0, 60) + "\u2026");
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "\u00e9";
  EXPECT_EQ(short_task_title(wide), wide.substr(0, 120) + "\u2026");
}

TEST(BackendTasks, IdsFieldsAndTheOpenFilter) {
  EXPECT_EQ(task_id_text(json{{"id", 17}}), "17");
  EXPECT_EQ(task_id_text(json{{"id", "a"}}), "a");
  EXPECT_EQ(task_id_text(json{{"id", json{{"x", 1}}}}), R"({"x":1})");
  EXPECT_EQ(task_id_text(json{{"id", nullptr}}), std::nullopt);
  EXPECT_EQ(task_id_text(json::array()), std::nullopt);
  EXPECT_EQ(task_text_field(json{{"title", 5}}, "title"), "");
  EXPECT_EQ(task_text_field(json{{"title", "T"}}, "Title"), "");
  const json reply = json::parse(R"({"tasks": [{"id": "a", "status": "open"}, {"id": "b", "status": "done"},
      {"id": "c"}, {"id": "d", "status": "in_progress"}, {"id": "e", "status": "Open"}, {"id": "f", "status": "waiting"}]})");
  std::vector<std::string> ids;
  for (const BackendTask& t : open_tasks_of_reply(reply)) ids.push_back(*task_id_text(t));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "f"}));
  EXPECT_TRUE(open_tasks_of_reply(json::parse(R"({"items": []})")).empty());
  EXPECT_TRUE(open_tasks_of_reply(json::array()).empty());
  EXPECT_TRUE(open_tasks_of_reply(json::parse(R"({"tasks": 3})")).empty());
}

TEST(BackendTasks, ApiPathsKeepTheIdInOneSegment) {
  EXPECT_EQ(task_api_path("a b/c"), "/api/v1/tasks/a+b%2Fc");
  EXPECT_EQ(task_api_path("Az09*-._"), "/api/v1/tasks/Az09*-._");
  EXPECT_EQ(task_api_path("\u00e9"), "/api/v1/tasks/%C3%A9");
  EXPECT_EQ(task_api_path("x?y#z%+~"), "/api/v1/tasks/x%3Fy%23z%25%2B%7E");
  EXPECT_EQ(task_api_path("..."), "/api/v1/tasks/...");
  EXPECT_EQ(task_api_path("../x"), "/api/v1/tasks/..%2Fx");
  // The HTTP client would resolve these to the route's parent.
  for (const char* id : {"", ".", ".."}) EXPECT_EQ(task_api_path(id), std::nullopt) << id;
}

TEST(BackendTasks, UpdateOutcomes) {
  EXPECT_EQ(task_update_outcome(204), std::nullopt);
  EXPECT_EQ(task_update_outcome(401), "Your sign-in expired. Sign in again.");
  EXPECT_EQ(task_update_outcome(403), "You can't change that task.");
  EXPECT_EQ(task_update_outcome(404), "That task is gone.");
  EXPECT_EQ(task_update_outcome(409), "That task changed in the meantime.");
  EXPECT_EQ(task_update_outcome(500), "Couldn't update the task (HTTP 500).");
}

}  // namespace
}  // namespace vory::core
