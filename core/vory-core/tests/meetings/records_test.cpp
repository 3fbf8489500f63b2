// Reading the backend's meeting, participant and folder JSON, the private notes as text, and the JSON
// form the meeting screens receive.

#include "meetings/records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vory::core {
namespace {

using json = nlohmann::json;

json J(const char* text) { return json::parse(text); }

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(MeetingText, AnyJsonValueBecomesTrimmedText) {
  const struct {
    const char* name;
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"null", "null", std::nullopt},
      {"blank", R"("  \n ")", std::nullopt},
      {"string_trimmed", R"("  hi ")", "hi"},
      {"number", "42", "42"},
      {"boolean", "false", "false"},
      {"array_skips_nothing_texts", R"(["a", null, " ", "b"])", "a\nb"},
      {"object_first_text_key", R"({"body":"B","text":"  ","markdown":"M"})", "M"},
      {"object_nested", R"({"content":{"value":"deep"}})", "deep"},
      {"object_entries_in_key_order", R"({"z":"last","a":["x","y"],"n":5})", "x\ny\n\nlast"},
      {"unicode_space_trimmed", "\"\\u00a0word\\u2003\"", "word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_value_to_text(J(c.value)), c.want);
  }
}

TEST(MeetingRecordReader, IdTitleStatusAndTimes) {
  EXPECT_FALSE(meeting_record_from_json(J(R"({"sessionId":7,"id":"ok"})")));
  EXPECT_FALSE(meeting_record_from_json(J(R"({"title":"no id"})")));
  EXPECT_FALSE(meeting_record_from_json(J(R"(["not an object"])")));

  auto r = meeting_record_from_json(J(R"({"sessionId":"","session_id":null,"id":"m-1","title":"   ",
      "startedAt":"2024-05-01T10:00:00Z","created_at":"old","end_time":"e","updated_at":"u"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "m-1");
  EXPECT_EQ(r->title, "Untitled");
  EXPECT_EQ(r->status, "done");
  EXPECT_EQ(r->platform, "");
  EXPECT_EQ(r->started_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(r->ended_at, "e");
  EXPECT_EQ(r->updated_at, "u");
  EXPECT_FALSE(r->summary);

  auto numeric = meeting_record_from_json(J(R"({"id":"m","title":12,"startTime":1700000000000})"));
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->title, "12");
  EXPECT_EQ(numeric->started_at, "1700000000000");
}

TEST(MeetingRecordReader, SummaryPreviewIsOneLineCutAt400Characters) {
  std::string summary;
  for (int i = 0; i < 100; ++i) summary += "wörd  \n\t x ";  // 10 characters per round once collapsed
  json meeting = {{"id", "m"}, {"summaryText", summary}};
  auto r = meeting_record_from_json(meeting);
  ASSERT_TRUE(r && r->summary);
  EXPECT_EQ(r->summary->find('\n'), std::string::npos);
  EXPECT_EQ(r->summary->find("  "), std::string::npos);
  EXPECT_TRUE(r->summary->starts_with("wörd x wörd x"));
  // 400 characters, "ö" being two bytes.
  EXPECT_EQ(r->summary->size(), 400u + 57u);

  auto d = meeting_detail_from_json(meeting, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary, std::string(json_value_to_text(json(summary)).value()));
  EXPECT_FALSE(d->meeting.summary);
}

TEST(MeetingRecordReader, DetailedSummaryRules) {
  const struct {
    const char* name;
    const char* meeting;
    std::optional<std::string> summary;
    std::vector<std::string> actions;
  } cases[] = {
      {"object_wins_over_summary_text",
       R"({"id":"m","detailedSummary":{"summary":"D","actionItems":["a"]},"summaryText":"S"})",
       "D",
       {"a"}},
      {"string_hides_snake_case",
       R"({"id":"m","detailedSummary":"text","detailed_summary":{"summary":"X","action_items":["b"]}})",
       std::nullopt,
       {}},
      {"null_falls_back",
       R"({"id":"m","detailedSummary":null,"detailed_summary":{"summary":"X","action_items":[" ",{"text":"b "},3]}})",
       "X",
       {"b "}},
      {"empty_string_falls_back", R"({"id":"m","detailedSummary":"","detailed_summary":{"summary":"Y"}})", "Y", {}},
      {"top_level_summary_not_read", R"({"id":"m","summary":"top","actionItems":["c"]})", std::nullopt, {}},
      {"summary_text_snake", R"({"id":"m","summary_text":"snake"})", "snake", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json meeting = J(c.meeting);
    EXPECT_EQ(meeting_summary_from_json(meeting), c.summary);
    auto d = meeting_detail_from_json(meeting, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->summary, c.summary.value_or(""));
    EXPECT_EQ(d->action_items, c.actions);
  }
}

TEST(MeetingRecordReader, ParticipantsAttendeesAndFolderIds) {
  const json people = J(R"([
    {"email":"nobody"},
    {"name":"Ann","email":"not-an-email"},
    {"displayName":"Bo","email":"bo@x.io","isHost":"yes","is_host":true},
    {"display_name":"Cy","is_host":true},
    {"name":"  ","email":"d@x.io"},
    "just a string"
  ])");
  const std::vector<Participant> want = {
      {"Ann", std::nullopt, false}, {"Bo", "bo@x.io", false}, {"Cy", std::nullopt, true}, {"", "d@x.io", false}};
  EXPECT_EQ(meeting_participant_from_json(people), want);

  const json attendees = J(R"(["ada@example.com", {"name":" ","email":"e@x"}, {"name":5,"displayName":"Dee"},
                                {"email":"@x"}, 7, {"display_name":"Eve Smith"}])");
  EXPECT_EQ(meeting_attendees_from_json(attendees), (std::vector<std::string>{"ada", "Dee", "Eve Smith"}));

  auto r = meeting_record_from_json(J(R"({"id":"m","folderIds":[3,"f1",""],"folder_ids":["other"]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->folder_ids, std::vector<std::string>{"f1"});
  auto snake = meeting_record_from_json(J(R"({"id":"m","folderIds":"f","folder_ids":["g"]})"));
  EXPECT_EQ(snake->folder_ids, std::vector<std::string>{"g"});
}

TEST(MeetingDetailReader, ProcessingWindow) {
  const std::int64_t now = 1'714'557'600'000;  // 2024-05-01T10:00:00Z
  const struct {
    const char* name;
    const char* meeting;
    bool want;
  } cases[] = {
      {"ended_10_min_ago", R"({"id":"m","status":"ended","endedAt":"2024-05-01T09:50:00Z"})", true},
      {"ended_20_min_ago", R"({"id":"m","status":"ended","endedAt":"2024-05-01T09:40:00Z"})", false},
      {"capital_status", R"({"id":"m","status":"Ended","endedAt":"2024-05-01T09:50:00Z"})", false},
      {"no_times", R"({"id":"m","status":"processing"})", false},
      {"updated_when_no_end", R"({"id":"m","status":"processing","updated_at":"2024-05-01 09:59:00"})", true},
      {"future_end", R"({"id":"m","status":"processing","ended_at":"2024-05-01T12:00:00+02:00"})", true},
      {"done", R"({"id":"m","status":"done","endedAt":"2024-05-01T09:59:00Z"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = meeting_detail_from_json(J(c.meeting), now);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->processing, c.want);
  }
}

TEST(MeetingDetailReader, TranscriptNotesAndTheRecordWithoutLargeFields) {
  auto d = meeting_detail_from_json(J(R"({"id":"m","transcript_text":"T","transcript":"older",
      "privateNotes":"  <p>One</p><p><br></p><p>Two</p> ","summary":"s","summaryText":"st",
      "detailedSummary":{"summary":"ds","actionItems":["a"]},"detailed_summary":{"summary":"x","keep":1},"extra":[1]})"),
                                    0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->transcript, "T");
  EXPECT_EQ(d->notes_html, "<p>One</p><p><br></p><p>Two</p>");
  EXPECT_EQ(d->notes, "One\n\nTwo");
  EXPECT_TRUE(d->notes_editable);
  EXPECT_EQ(d->record,
            nlohmann::ordered_json(J(R"({"id":"m","detailedSummary":{"actionItems":["a"]},"detailed_summary":{"keep":1},
                              "extra":[1]})")));
}

TEST(MeetingNotes, HtmlToTextAndEditable) {
  const struct {
    const char* name;
    std::string notes;
    std::string text;
    bool editable;
  } cases[] = {
      {"plain", "just text", "just text", true},
      {"one_byte", "<", "<", true},
      {"lt_digit_not_markup", "a <3 b < c", "a <3 b < c", true},
      {"paragraphs_upper_case", "<P>a</P><BR/><br />b", "a\n\n\nb", true},
      {"list_not_editable", "<ul><li>a</li><li>b</li></ul>", "a\nb", false},
      {"attributes_not_editable", "<p class=\"x\">a</p>", "a", false},
      {"bold_not_editable", "<p><b>bold</b></p>", "bold", false},
      {"comment_dropped", "<!-- c --><p>a</p>", "a", false},
      {"unclosed_tag_kept", "<p>a</p><b and more", "a\n<b and more", false},
      {"lt_space_runs_to_gt", "<p>x < y</p> z>w", "x  z>w", false},
      {"entities_once", "<p>&amp;lt; &lt;b&gt; &quot;q&quot; &#39;&#039;&apos; a&nbsp;b\u00a0c</p>",
       "&lt; <b> \"q\" ''' a b c", true},
      {"leading_breaks_kept", "<br><p>a</p>\n\n", "\na", true},
      {"headings_and_divs", "<h2>T</h2><div>d</div><blockquote>q</blockquote><table><tr><td>c</td></tr></table>",
       "T\nd\nq\nc", false},
      // An empty paragraph is one "<br>" before tags are read, so a tag left open before it runs to its end.
      {"tag_runs_into_empty_paragraph", "<a <p><br></p>x</p>", "x", false},
      {"tag_ends_at_empty_paragraph_start", "<b<p><br/></p>y", "y", false},
      {"entity_split_by_a_tag", "<p>&l<b>t;&<i>amp;gt; \xC2<b>\xA0z</p>", "<&gt;  z", false},
      {"closing_names_need_whole_words", "</pre></h7></divx></BLOCKQUOTE></Tr>a", "\n\na", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notes_html_to_text(c.notes), c.text);
    EXPECT_EQ(notes_editable(c.notes), c.editable);
  }
}

// The rules read literally, pass after pass, as the oracle for the single scan.
std::string notes_text_by_passes(const std::string& notes) {
  auto iequals_at = [](const std::string& t, std::size_t at, std::string_view w) {
    if (t.size() < at || t.size() - at < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(t[at + i])) != w[i]) return false;
    }
    return true;
  };
  bool markup = false;
  for (std::size_t i = 0; notes.size() >= 2 && i + 1 < notes.size(); ++i) {
    if (notes[i] == '<' &&
        (std::isalpha(static_cast<unsigned char>(notes[i + 1])) || notes[i + 1] == '!' || notes[i + 1] == '/'))
      markup = true;
  }
  if (!markup) return notes;
  std::string merged;
  for (std::size_t i = 0; i < notes.size();) {
    bool replaced = false;
    for (std::string_view br : {"<br>", "<br/>", "<br />"}) {
      if (iequals_at(notes, i, "<p>") && iequals_at(notes, i + 3, br) && iequals_at(notes, i + 3 + br.size(), "</p>")) {
        merged += "<br>";
        i += 7 + br.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) merged += notes[i++];
  }
  std::string plain;
  for (std::size_t i = 0; i < merged.size();) {
    const std::size_t lt = merged.find('<', i);
    plain += merged.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
    if (lt == std::string::npos) break;
    const std::size_t gt = merged.find('>', lt + 1);
    if (gt == std::string::npos) {
      plain += merged.substr(lt);
      break;
    }
    const std::string tag = merged.substr(lt + 1, gt - lt - 1);
    std::size_t s = tag.find_first_not_of('/');
    if (s == std::string::npos) s = tag.size();
    std::string name;
    while (s < tag.size() && std::isalnum(static_cast<unsigned char>(tag[s]))) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(tag[s++])));
    }
    static const std::set<std::string> kBlocks = {"p",  "li", "h1", "h2",  "h3",        "h4",
                                                  "h5", "h6", "tr", "div", "blockquote"};
    if (name == "br" || (!tag.empty() && tag[0] == '/' && kBlocks.count(name) > 0)) plain += '\n';
    i = gt + 1;
  }
  const std::pair<std::string, std::string> kEntities[] = {{"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
                                                           {"&#39;", "'"},  {"&#039;", "'"}, {"&apos;", "'"},
                                                           {"&nbsp;", " "}, {"&amp;", "&"},  {"\xC2\xA0", " "}};
  for (const auto& [from, to] : kEntities) {
    for (std::size_t at = plain.find(from); at != std::string::npos; at = plain.find(from, at + to.size())) {
      plain.replace(at, from.size(), to);
    }
  }
  while (!plain.empty() && plain.back() == '\n') plain.pop_back();
  return plain;
}

TEST(MeetingNotes, HtmlToTextMatchesThePassesOnRandomMarkup) {
  const std::vector<std::string> pieces = {
      "<p>",    "<P>",   "</p>", "<br>",   "<BR/>",    "<br />", "</",   "<",   ">",    "/",     "<a ",
      "<b>",    "</li>", "</H3", "</div>", "<!--",     "&",      "amp;", "lt;", "&lt;", "&amp;", "&nbsp;",
      "&#039;", "quot;", "\xC2", "\xA0",   "\xC2\xA0", "a",      " ",    "\n",  "p",    "br",    "é"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 20000; ++round) {
    std::string notes;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) notes += pieces[rng() % pieces.size()];
    ASSERT_EQ(notes_html_to_text(notes), notes_text_by_passes(notes)) << "notes: " << notes;
  }
}

TEST(MeetingFolderReader, FieldsAndRejections) {
  EXPECT_FALSE(meeting_folder_from_json(J(R"({"id":"f"})")));
  EXPECT_FALSE(meeting_folder_from_json(J(R"({"name":"n"})")));
  auto f = meeting_folder_from_json(
      J(R"({"id":" f1 ","name":"Work","pinned":"yes","position":2.5,"meetingCount":1.5,"meeting_count":3})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (MeetingFolder{"f1", "Work", std::nullopt, false, 0, 3}));
  auto g = meeting_folder_from_json(
      J(R"({"id":1,"name":"N","color":"#fff","pinned":true,"position":-4,"meetingCount":18446744073709551615})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (MeetingFolder{"1", "N", "#fff", true, -4, 0}));
}

TEST(MeetingOrder, NewestFirstUnparsedLastStable) {
  std::vector<MeetingRecord> records;
  for (auto [id, at] :
       std::vector<std::pair<const char*, std::optional<std::string>>>{{"a", "2024-01-01T00:00:00Z"},
                                                                       {"b", std::nullopt},
                                                                       {"c", "2024-03-01T00:00:00+01:00"},
                                                                       {"d", "1700000000000"},
                                                                       {"e", "2024-03-01 00:00:00"},
                                                                       {"f", "2024-02-29T23:00:00Z"}}) {
    MeetingRecord r;
    r.id = id;
    r.started_at = at;
    records.push_back(r);
  }
  meetings_cmp_by_time(records);
  std::string order;
  for (const auto& r : records) order += r.id;
  EXPECT_EQ(order, "ecfabd");
}

struct Folder {
  std::string id;
  bool pinned = false;
  std::int64_t position = 0;
};

TEST(MeetingOrder, FoldersPinnedFirstThenByPositionTiesKeepTheirOrder) {
  const struct {
    const char* name;
    std::vector<Folder> folders;
    const char* want;
  } cases[] = {
      {"empty", {}, ""},
      {"pinned_3_then_1_2", {{"1", false, 1}, {"3", true, 3}, {"2", false, 2}}, "3 1 2"},
      {"negative_unpinned_after_pinned",
       {{"u-5", false, -5}, {"p9", true, 9}, {"u2", false, 2}, {"p-1", true, -1}},
       "p-1 p9 u-5 u2"},
      {"ties_keep_backend_order", {{"b", false, 1}, {"a", false, 1}, {"c", true, 1}, {"d", true, 1}}, "c d b a"},
      {"extremes", {{"max", false, INT64_MAX}, {"min", false, INT64_MIN}}, "min max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Folder> folders = c.folders;
    meeting_folders_order(folders);
    std::string ids;
    for (const Folder& f : folders) ids += (ids.empty() ? "" : " ") + f.id;
    EXPECT_EQ(ids, c.want);
  }
}

TEST(MeetingJson, KeysInTheirOrder) {
  MeetingRecord r;
  r.id = "m";
  EXPECT_EQ(keys_of(meeting_record_to_json(r)),
            (std::vector<std::string>{"id", "title", "platform", "started_at", "ended_at", "updated_at", "status"}));
  EXPECT_TRUE(meeting_record_to_json(r)["started_at"].is_null());
  r.summary = "s";
  r.participants = {{"Ann", std::nullopt, false}, {"", "b@x", true}};
  r.folder_ids = {"f"};
  EXPECT_EQ(keys_of(meeting_record_to_json(r)),
            (std::vector<std::string>{"id", "title", "platform", "started_at", "ended_at", "updated_at", "status",
                                      "summary", "participants", "folder_ids"}));
  EXPECT_EQ(meeting_record_to_json(r)["participants"].dump(),
            R"([{"name":"Ann"},{"name":"","email":"b@x","is_host":true}])");

  MeetingDetail d;
  d.meeting = r;
  d.record = json::object();
  EXPECT_EQ(keys_of(meeting_detail_to_json(d)),
            (std::vector<std::string>{"id", "title", "platform", "started_at", "ended_at", "updated_at", "status",
                                      "participants", "folder_ids", "processing", "transcript", "summary",
                                      "action_items", "notes", "notes_html", "notes_editable", "record"}));

  MeetingFolder f{"f", "n", std::nullopt, false, 1, 2};
  EXPECT_EQ(meeting_folder_to_json(f).dump(), R"({"id":"f","name":"n","pinned":false,"position":1,"meeting_count":2})");
  f.color = "red";
  EXPECT_EQ(keys_of(meeting_folder_to_json(f)),
            (std::vector<std::string>{"id", "name", "color", "pinned", "position", "meeting_count"}));
}

}  // namespace
}  // namespace vory::core
