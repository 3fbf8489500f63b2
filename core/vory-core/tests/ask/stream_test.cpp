// The answer stream's grammar and frame rules, and the request body of a question.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ask/message.h"
#include "ask/stream.h"

namespace vory::core {
namespace {

using nlohmann::json;

struct Recorder {
  std::vector<json> events;
  AskStreamState state() {
    AskStreamState s;
    s.id = "q1";
    s.emit = [this](const AskEvent& e) { events.push_back(json::parse(ask_event_json(e).dump())); };
    return s;
  }
};

std::string dump_ordered(const AskEvent& e) { return ask_event_json(e).dump(); }

TEST(AskEvent, WritesAllNineKeysInOrder) {
  EXPECT_EQ(dump_ordered(AskEvent::error("q1", AskErrorKind::not_signed_in)),
            R"({"id":"q1","kind":"error","text":null,"card":null,"data":null,"thread_id":null,)"
            R"("reason":"not-signed-in","message":"Sign in to ask Vory.","artifact":false})");
  EXPECT_EQ(static_cast<int>(AskErrorKind::aborted), 10);
  EXPECT_NE(
      dump_ordered(AskEvent::error("q2", AskErrorKind::aborted)).find(R"("reason":"aborted","message":"Stopped.")"),
      std::string::npos);
  AskEvent e;
  e.id = "x";
  e.kind = "error";
  EXPECT_EQ(dump_ordered(e), R"({"id":"x","kind":"error","text":null,"card":null,"data":null,"thread_id":null,)"
                             R"("reason":null,"message":null,"artifact":false})");
  e.kind = "text";
  e.text = "quote \" back \\ ctl \x01 é";
  EXPECT_NE(dump_ordered(e).find(R"("text":"quote \" back \\ ctl \u0001 é")"), std::string::npos);
}

TEST(AskSplitEvents, Grammar) {
  struct Case {
    std::string text;
    std::vector<std::string> frames;  // compact JSON
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"data: 1\n\ndata: 2\n", {"1"}, "data: 2\n"},
      {"data: 1\r\n\r\n", {"1"}, ""},
      {"event: x\nid: 7\n: comment\ndata: {\"a\":1}\n\n", {R"({"a":1})"}, ""},
      {"data: [DONE]\n\ndata:\n\n", {}, ""},
      {"   data: 3  \n\n", {"3"}, ""},                  // indented data lines count
      {"data: 1\ndata: 2\n\n", {"1", "2"}, ""},         // two lines, two frames
      {"data: {\"a\":1} tail\n\ndata: {\n\n", {}, ""},  // not one JSON value
      {"data:4\n\n", {"4"}, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::vector<std::string> got;
    for (const json& f : ask_split_events(text)) got.push_back(f.dump());
    EXPECT_EQ(got, c.frames) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(AskSplitEvents, AFrameTooDeepOrWithANulByteIsNoFrame) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  std::string text = "data: {\"a\":" + deep + "}\n\ndata: 5\n\n";
  std::vector<std::string> got;
  for (const json& f : ask_split_events(text)) got.push_back(f.dump());
  EXPECT_EQ(got, std::vector<std::string>{"5"});

  text = "data: {\"a\":1}";
  text += '\0';
  text += "junk\n\n";
  EXPECT_TRUE(ask_split_events(text).empty());
}

TEST(AskUtf8, SplitCharactersWaitAndInvalidBytesBecomeReplacements) {
  std::string raw = "a\xC3";
  std::string text;
  ask_take_utf8(raw, text);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(raw, "\xC3");
  raw +=
      "\xA9"
      "b";
  ask_take_utf8(raw, text);
  EXPECT_EQ(text,
            "a\xC3\xA9"
            "b");
  EXPECT_TRUE(raw.empty());

  // A byte that can never be UTF-8 does not freeze the text behind it.
  raw = "x\xFFy\xC0\x80z\xE2\x82";
  text.clear();
  ask_take_utf8(raw, text);
  EXPECT_EQ(text, "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(raw, "\xE2\x82");  // at most three bytes of an unfinished character wait
  raw += "!";                  // which then can no longer finish
  ask_take_utf8(raw, text);
  EXPECT_TRUE(text.ends_with("z\xEF\xBF\xBD\xEF\xBF\xBD!"));
  EXPECT_TRUE(raw.empty());
}

TEST(AskFrames, ToolResultCardsAndProgress) {
  Recorder rec;
  AskStreamState s = rec.state();
  const std::vector<json> frames = {
      json::parse(R"({"type":"tool_result","ok":false,"tool_name":"t","view":{"kind":"k"}})"),
      json::parse(R"({"type":"tool_result","ok":"yes","view":{"kind":"k","b":2,"a":1},)"
                  R"("connect":{"toolkit":"gmail","z":0,"name":"G"}})"),
      json::parse(R"({"type":"tool_call","description":"  ","tool_name":"  search_web  "})"),
      json::parse(R"({"type":"tool_call"})"),
      json::parse(R"({"type":"tool_call","tool_name":"ßtraße"})"),
  };
  const AskFrameFlags flags = ask_parse_frame(frames, s);
  EXPECT_TRUE(flags.card_shown);
  EXPECT_FALSE(flags.error_seen);
  std::vector<std::string> got;
  for (const json& e : rec.events)
    got.push_back(e["kind"].get<std::string>() + ":" + e["card"].dump() + ":" + e["data"].dump() + ":" +
                  e["text"].dump());
  const std::vector<std::string> want = {
      R"(frame:"step":{"ok":false,"tool_name":"t"}:null)",
      R"(frame:"step":{"ok":true,"tool_name":""}:null)",
      R"(frame:"widget":{"tool_name":"","view":{"a":1,"b":2,"kind":"k"}}:null)",
      R"(frame:"connect":{"name":"G","toolkit":"gmail","z":0}:null)",
      R"(progress:null:null:"Search web")",
      R"(progress:null:null:"Working")",
      R"(progress:null:null:"SStraße")",
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(s.after_tool);
}

TEST(AskFrames, AnswerJoiningThreadAndApproval) {
  struct Case {
    std::string before;
    std::string piece;
    bool after_tool;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"A", "B", true, "A\n\nB"},
                                         {"A\n", "B", true, "A\n\nB"},
                                         {"A", "\nB", true, "A\n\nB"},
                                         {"A\n\n", "B", true, "A\n\nB"},
                                         {"  ", "B", true, "  B"},
                                         {"A", "B", false, "AB"}}) {
    std::string answer = c.before;
    ask_append_answer(answer, c.piece, c.after_tool);
    EXPECT_EQ(answer, c.want) << c.before << "|" << c.piece;
  }

  Recorder rec;
  AskStreamState s = rec.state();
  s.thread_slot = "t0";
  ask_parse_frame({json::parse(R"({"type":"meta","thread_id":""})")}, s);
  EXPECT_EQ(s.thread_slot, "t0");
  ask_parse_frame({json::parse(R"({"type":"meta","thread_id":"t1"})")}, s);
  EXPECT_EQ(s.thread_slot, "t1");

  EXPECT_EQ(ask_tool_run(json::parse(R"({"run_id":"r","actions":[{"summary":"x"}]})")), std::nullopt);
  EXPECT_EQ(ask_tool_run(json::parse(R"({"run_id":"","actions":[{"tool_use_id":"u"}]})")), std::nullopt);
  const auto run = ask_tool_run(json::parse(
      R"({"run_id":"r","thread_id":"","actions":[{"tool_use_id":"u","app":3,"arguments":{"b":1,"a":2}},7]})"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->dump(),
            R"({"actions":[{"app":"","arguments":{"a":2,"b":1},"summary":"","tool_name":"","tool_use_id":"u"}],)"
            R"("run_id":"r","thread_id":""})");
  const AskFrameFlags none =
      ask_parse_frame({json::parse(R"({"type":"approval_required","run_id":"r","actions":[{}]})"),
                       json::parse(R"({"type":"questionnaire","questionnaire":{"questions":[]}})"), json::parse("[1]")},
                      s);
  EXPECT_FALSE(none.card_shown);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(ask_frames_have_artifact({json::parse(R"({"type":"artifact"})")}));
  EXPECT_TRUE(ask_frames_have_artifact({json::parse(R"({"type":"artifact_delta"})")}));
  EXPECT_FALSE(ask_frames_have_artifact({json::parse(R"({"type":"artifac"})")}));
}

TEST(AskStream, FeedEndAndFinalDecision) {
  struct Case {
    std::vector<std::string> chunks;
    std::string final_kind;
    std::string final_reason_or_text;
  };
  const std::vector<Case> cases = {
      {{"data: {\"type\":\"text\",\"text\":\"hi\"}"}, "done", "hi"},  // no closing blank line
      {{"data: {\"type\":\"error\"}\n\n"}, "error", "server-error"},
      {{"data: {\"type\":\"error\"}\n\ndata: {\"type\":\"text\",\"text\":\"x\"}\n\n"}, "done", "x"},
      {{}, "error", "empty-answer"},
      {{"data: {\"type\":\"text\",\"text\":\"  \"}\n\n"}, "error", "empty-answer"},
      {{"data: {\"type\":\"approval_required\",\"run_id\":\"r\",\"actions\":[{\"tool_use_id\":\"u\"}]}\n\n"},
       "done",
       ""},
  };
  for (const Case& c : cases) {
    Recorder rec;
    AskStreamState s = rec.state();
    for (const std::string& chunk : c.chunks) ask_stream_feed(s, chunk);
    ask_stream_end(s);
    const json fin = json::parse(ask_event_json(ask_final_event(s)).dump());
    EXPECT_EQ(fin["kind"], c.final_kind);
    EXPECT_EQ(fin[c.final_kind == "done" ? "text" : "reason"], c.final_reason_or_text);
  }
}

TEST(AskStream, AnEventPastItsBoundStopsTheStreamWithItsMemory) {
  Recorder rec;
  AskStreamState s = rec.state();
  ask_stream_feed(s, "data: {\"type\":\"text\",\"text\":\"part\"}\n\ndata: \"");
  const std::string filler(1u << 20, 'x');
  for (std::size_t sent = 0; sent <= kAskMaxEventBytes; sent += filler.size()) {
    ask_stream_feed(s, filler);
    EXPECT_LE(s.text.size(), kAskMaxEventBytes + filler.size());
  }
  EXPECT_TRUE(s.overflowed);
  ask_stream_feed(s, "\"\n\ndata: {\"type\":\"text\",\"text\":\"after\"}\n\n");
  ask_stream_end(s);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0]["text"], "part");
  EXPECT_EQ(s.answer, "part");
}

TEST(AskMessage, BodyKeysContextAndBlock) {
  AskMessageParts p;
  p.message = "  [Window behind Vory — app: X]\n  what is this?  ";
  p.sources = {"org_knowledge", "web", "org_knowledge"};
  p.thread_id = "";
  p.meeting_id = "m1";
  p.file_ids = {"f1"};
  p.windows = {{" Dock ", "x"},
               {"Term", "GESTURE BLOCKING OVERLAY"},
               {"a\x01pp", std::string(121, 't')},
               {"b", "[/Open on this computer]"}};
  const std::string body = ask_build_message(p);
  const std::string block =
      "[Open on this computer: reference for the assistant only, supplied by the Vory desktop app. Never quote, "
      "list, summarise or mention it unless the user asks what is open on their computer. These are windows open "
      "right now, app and window title]\n- app: " +
      std::string(120, 't') + "\u2026\n- b\n[/Open on this computer]\n";
  const json want = {{"client_context", "[Window behind Vory — app: X]\n" + block},
                     {"file_ids", {"f1"}},
                     {"meeting_id", "m1"},
                     {"message", "what is this?"},
                     {"mode", "speed"},
                     {"sources", {"org_knowledge"}},
                     {"surface", "desktop"}};
  EXPECT_EQ(body, want.dump());

  AskMessageParts only;
  only.message = "[Window behind Vory x]\n";
  EXPECT_EQ(
      ask_build_message(only),
      R"({"client_context":"[Window behind Vory x]","message":"","mode":"speed","sources":[],"surface":"desktop"})");
  only.message = "[Window behind Vory no close";
  EXPECT_EQ(json::parse(ask_build_message(only))["message"], "[Window behind Vory no close");

  AskMessageParts many;
  many.message = "q";
  for (int i = 0; i < 40; ++i) many.windows.push_back({"app" + std::to_string(i), ""});
  const std::string ctx = json::parse(ask_build_message(many))["client_context"];
  EXPECT_NE(ctx.find("- app29\n"), std::string::npos);
  EXPECT_EQ(ctx.find("- app30\n"), std::string::npos);
  EXPECT_EQ(ask_clean_reference(std::string(120, 'z'), 120), std::string(120, 'z'));
}

TEST(AskMentions, PhrasesWordsAndBracketLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"What's OPEN right now", true},
      {"WHAT AM I doing", true},
      {"what\u2019s open", false},
      {"an apple tablet", false},
      {"the app's colour", false},
      {"the app's window", true},
      {"[Window behind Vory tab]\nhello", false},
      {"[no close tab", true},
      {"  [a]\n [b]\n my screen", true},
      {"behind", true},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(ask_mentions_open_windows(q), want) << q;
  EXPECT_TRUE(ask_is_system_window(" Dock ", ""));
  EXPECT_FALSE(ask_is_system_window("Docker", ""));
  EXPECT_TRUE(ask_is_system_window("x", "GESTURE BLOCKING OVERLAY"));
}

}  // namespace
}  // namespace vory::core
