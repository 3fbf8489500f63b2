#include "dispatch/command_dispatch.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "test_support.h"
#include "vory/base/error.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

using shell::Bytes;
using shell::Json;
using shell::Response;
using testing::DispatchHarness;
using testing::error_of;

// Stands for the program's shared object (Core): something the shell manages and rows take by name.
struct Store {
  std::atomic<int> calls{0};
};
struct Jobs {};

struct Seen {
  std::atomic<int> bodies{0};
  std::atomic<bool> inline_on_main{false};
  std::atomic<bool> task_off_main{false};
};

std::vector<Command> rows(Seen& seen) {
  std::vector<Command> r;
  r.push_back(command(
      "search", Runs::Inline,
      [&seen](const CommandCall& call, Store& store, std::string q) {
        ++seen.bodies;
        ++store.calls;
        seen.inline_on_main = call.shell.on_main_thread();
        return Json{{"q", q}, {"window", call.window}};
      },
      arg::state<Store>("core"), arg::text("q")));
  r.push_back(command(
      "clip_pin", Runs::Inline,
      [&seen](const CommandCall&, Store&, std::int64_t id, bool pinned) {
        ++seen.bodies;
        return Json{{"id", id}, {"pinned", pinned}};
      },
      arg::state<Store>("core"), arg::integer("id"), arg::boolean("pinned")));
  r.push_back(command(
      "clips", Runs::Inline,
      [&seen](const CommandCall&, Store&) {
        ++seen.bodies;
        return Json::array();
      },
      arg::state<Store>("core")));
  r.push_back(command(
      "start_recording", Runs::Task,
      [&seen](const CommandCall& call, Store&, std::optional<std::string> title) {
        ++seen.bodies;
        seen.task_off_main = !call.shell.on_main_thread();
        return title ? Json(*title) : Json(nullptr);
      },
      arg::state<Store>("core"), arg::optional(arg::text("title"))));
  r.push_back(command(
      "ask_cancel", Runs::Inline, [](const CommandCall&, Jobs&, std::string) {}, arg::state<Jobs>("jobs"),
      arg::text("id")));
  r.push_back(command(
      "cards_height", Runs::Inline, [](const CommandCall&, double height) { return height; }, arg::number("height")));
  r.push_back(command(
      "attach_forget", Runs::Inline, [](const CommandCall&, std::vector<std::string> ids) { return ids; },
      arg::text_list("ids")));
  r.push_back(command(
      "dictionary_set", Runs::Inline, [](const CommandCall&, Json entries) { return entries; }, arg::json("entries")));
  r.push_back(command(
      "clip_file_thumb", Runs::Inline,
      [](const CommandCall&, std::optional<std::uint32_t> size) { return size ? Json(*size) : Json("none"); },
      arg::optional(arg::integer<std::uint32_t>("size"))));
  r.push_back(command(
      "activity_feed", Runs::Inline,
      [](const CommandCall&, std::optional<std::int64_t> limit, std::optional<std::int64_t> before) {
        return Json{{"limit", limit ? Json(*limit) : Json()}, {"beforeMs", before ? Json(*before) : Json()}};
      },
      arg::optional(arg::integer("limit")), arg::optional(arg::integer("beforeMs"))));
  r.push_back(command(
      "capture_video_web_chunk", Runs::Inline,
      [](const CommandCall&, const shell::Payload& payload) {
        return payload.is_bytes() ? Json(payload.bytes()->size()) : Json("json");
      },
      arg::raw_payload()));
  r.push_back(
      command("sign_in", Runs::Inline, [](const CommandCall&) { return Response::err("Sign in to Vory first."); }));
  r.push_back(command("sign_out", Runs::Task, [](const CommandCall&) -> asio::awaitable<Json> {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);  // a real suspension inside the body
    co_return Json("signed out");
  }));
  r.push_back(command("stop_recording", Runs::Task, [](const CommandCall&) -> asio::awaitable<void> {
    throw vory::Error("Nothing is being recorded.");
    co_return;
  }));
  r.push_back(command("quit_app", Runs::Inline, [](const CommandCall&) { throw std::runtime_error("boom"); }));
  r.push_back(command(
      "log", Runs::Inline, [](const CommandCall&, std::string) {}, arg::text("msg")));
  return r;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : harness(rows(seen)) {
    harness.shell().manage(store);
    harness.shell().manage(std::make_shared<Jobs>());
  }
  Seen seen;
  std::shared_ptr<Store> store = std::make_shared<Store>();
  DispatchHarness harness;
};

struct Case {
  const char* name;
  std::string command;
  shell::Payload payload;
  std::string expected_error;  // the whole answer text
};

TEST_F(DispatchTest, ArgumentFailuresAnswerTheirExactTexts) {
  const std::string big = "9223372036854775808";  // one past the signed 64-bit range
  const Case cases[] = {
      {"missing_key", "search", Json::object(),
       "invalid args `q` for command `search`: command search missing required key q"},
      {"key_case_matters", "search", Json{{"Q", "x"}},
       "invalid args `q` for command `search`: command search missing required key q"},
      {"payload_not_an_object", "search", Json::array(),
       "invalid args `q` for command `search`: command search missing required key q"},
      {"null_for_required_text", "search", Json{{"q", nullptr}},
       "invalid args `q` for command `search`: invalid type: null, expected a string"},
      {"integer_for_text", "search", Json{{"q", 5}},
       "invalid args `q` for command `search`: invalid type: integer `5`, expected a string"},
      {"map_for_text", "search", Json{{"q", Json::object()}},
       "invalid args `q` for command `search`: invalid type: map, expected a string"},
      {"fraction_for_integer", "clip_pin", Json{{"id", 3.5}, {"pinned", true}},
       "invalid args `id` for command `clip_pin`: invalid type: floating point `3.5`, expected a signed "
       "64-bit integer"},
      {"text_for_integer", "clip_pin", Json{{"id", "3"}, {"pinned", true}},
       "invalid args `id` for command `clip_pin`: invalid type: string \"3\", expected a signed 64-bit integer"},
      {"integer_out_of_range", "clip_pin", Json::parse("{\"id\":" + big + ",\"pinned\":true}"),
       "invalid args `id` for command `clip_pin`: invalid type: integer `" + big +
           "`, expected a signed 64-bit integer"},
      {"first_failure_in_parameter_order", "clip_pin", Json::object(),
       "invalid args `id` for command `clip_pin`: command clip_pin missing required key id"},
      {"second_argument_missing", "clip_pin", Json{{"id", 1}},
       "invalid args `pinned` for command `clip_pin`: command clip_pin missing required key pinned"},
      {"text_for_boolean", "clip_pin", Json{{"id", 1}, {"pinned", "yes"}},
       "invalid args `pinned` for command `clip_pin`: invalid type: string \"yes\", expected a boolean"},
      {"text_for_number", "cards_height", Json{{"height", "5"}},
       "invalid args `height` for command `cards_height`: invalid type: string \"5\", expected a number"},
      {"list_element_not_text", "attach_forget", Json{{"ids", {"a", 1}}},
       "invalid args `ids` for command `attach_forget`: invalid type: integer `1`, expected a string"},
      {"text_for_list", "attach_forget", Json{{"ids", "a"}},
       "invalid args `ids` for command `attach_forget`: invalid type: string \"a\", expected a list of strings"},
      {"negative_for_unsigned", "clip_file_thumb", Json{{"size", -1}},
       "invalid args `size` for command `clip_file_thumb`: invalid type: integer `-1`, expected an unsigned "
       "32-bit integer"},
      {"unsigned_range", "clip_file_thumb", Json{{"size", 4294967296}},
       "invalid args `size` for command `clip_file_thumb`: invalid type: integer `4294967296`, expected an "
       "unsigned 32-bit integer"},
      {"wrong_type_for_optional", "start_recording", Json{{"title", 5}},
       "invalid args `title` for command `start_recording`: invalid type: integer `5`, expected a string"},
      {"bytes_payload", "search", Bytes{1, 2, 3},
       "command search expected a value for key q but the IPC call used a bytes payload"},
      {"bytes_payload_first_keyed_argument", "clip_pin", Bytes{},
       "command clip_pin expected a value for key id but the IPC call used a bytes payload"},
      {"bytes_payload_from_a_task", "start_recording", Bytes{7},
       "command start_recording expected a value for key title but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(harness.call(c.command, c.payload)), c.expected_error);
  }
  EXPECT_EQ(seen.bodies, 0) << "no body runs when its arguments fail";
  EXPECT_EQ(store->calls, 0);
}

TEST_F(DispatchTest, TheArgumentCheckReadsWithTheRowsReadersAndRunsNoBody) {
  const std::string entry(Dispatcher::kArgsCheckCommand);
  auto check = [&](Json request) { return harness.call(entry, std::move(request)); };
  EXPECT_EQ(error_of(check(Json{{"command", "clips"}})), "Command command_args_check not found")
      << "off unless the driver enables it";
  harness.dispatcher().enable_args_check();

  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"clip_pin", Json{{"id", 1}, {"pinned", true}}},
           {"start_recording", Json::object()},  // a task row
           {"sign_out", Json::object()},         // a coroutine body
           {"ask_cancel", Json{{"id", "q-1"}}},
       }) {
    SCOPED_TRACE(command);
    const Response r = check(Json{{"command", command}, {"args", args}});
    EXPECT_TRUE(r.is_ok()) << r.error_text();
    EXPECT_EQ(r.value(), nullptr);
  }
  EXPECT_EQ(error_of(check(Json{{"command", "clips"}})), "<ok: null>") << "no args read as an empty object";

  // The same texts as the command itself answers.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"clip_pin", Json{{"id", "1"}, {"pinned", true}}},
           {"clip_pin", Json{{"id", 1}}},
           {"start_recording", Json{{"title", 5}}},
           {"search", Json::array()},
       }) {
    SCOPED_TRACE(command + " " + args.dump());
    const std::string expected = error_of(harness.call(command, args));
    EXPECT_NE(expected, "");
    EXPECT_EQ(error_of(check(Json{{"command", command}, {"args", args}})), expected);
  }
  EXPECT_EQ(seen.bodies, 0) << "the check runs no body";
  EXPECT_EQ(store->calls, 0);

  EXPECT_EQ(error_of(check(Json{{"command", "nope"}})), "Command nope not found");
  EXPECT_EQ(error_of(check(Json::object())),
            "invalid args `command` for command `command_args_check`: command command_args_check missing required "
            "key command");
  EXPECT_EQ(error_of(check(Json{{"command", 3}})),
            "invalid args `command` for command `command_args_check`: invalid type: integer `3`, expected a string");
}

TEST_F(DispatchTest, ValuesReachTheHandler) {
  struct Ok {
    const char* name;
    std::string command;
    shell::Payload payload;
    Json expected;
  };
  const Ok cases[] = {
      {"text", "search", Json{{"q", "notes"}}, Json{{"q", "notes"}, {"window", "strip"}}},
      {"extra_keys_ignored", "search", Json{{"q", "a"}, {"limit", 3}, {"Q", 1}}, Json{{"q", "a"}, {"window", "strip"}}},
      {"empty_text", "search", Json{{"q", ""}}, Json{{"q", ""}, {"window", "strip"}}},
      {"state_only_with_array_payload", "clips", Json::array(), Json::array()},
      {"state_only_with_bytes_payload", "clips", Bytes{1}, Json::array()},
      {"integer_and_boolean", "clip_pin", Json{{"id", -9223372036854775807LL - 1}, {"pinned", false}},
       Json{{"id", -9223372036854775807LL - 1}, {"pinned", false}}},
      {"integer_for_number", "cards_height", Json{{"height", 5}}, Json(5.0)},
      {"text_list", "attach_forget", Json{{"ids", {"a", "b"}}}, Json{"a", "b"}},
      {"empty_list", "attach_forget", Json{{"ids", Json::array()}}, Json::array()},
      {"json_null_is_a_value", "dictionary_set", Json{{"entries", nullptr}}, Json(nullptr)},
      {"json_any_shape", "dictionary_set", Json{{"entries", {{"a", 1}}}}, Json{{"a", 1}}},
      {"optional_null", "start_recording", Json{{"title", nullptr}}, Json(nullptr)},
      {"optional_missing", "start_recording", Json::object(), Json(nullptr)},
      {"optional_set", "start_recording", Json{{"title", "Standup"}}, Json("Standup")},
      {"optional_unsigned_max", "clip_file_thumb", Json{{"size", 4294967295u}}, Json(4294967295u)},
      {"optional_when_payload_not_object", "activity_feed", Json("text"),
       Json{{"limit", nullptr}, {"beforeMs", nullptr}}},
      {"optional_camel_case_key", "activity_feed", Json{{"beforeMs", 12}, {"beforems", 1}},
       Json{{"limit", nullptr}, {"beforeMs", 12}}},
      {"raw_bytes", "capture_video_web_chunk", Bytes{1, 2, 3, 4}, Json(4)},
      {"raw_json", "capture_video_web_chunk", Json::object(), Json("json")},
      {"void_answers_null", "log", Json{{"msg", "hi"}}, Json(nullptr)},
      {"coroutine_task", "sign_out", Json::object(), Json("signed out")},
  };
  for (const Ok& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = harness.call(c.command, c.payload);
    ASSERT_TRUE(r.is_ok()) << r.value().dump();
    EXPECT_EQ(r.value(), c.expected);
  }
}

TEST_F(DispatchTest, HandlerFailuresAnswerTheirText) {
  log::LogCapture capture;
  EXPECT_EQ(error_of(harness.call("sign_in")), "Sign in to Vory first.");
  EXPECT_EQ(error_of(harness.call("stop_recording")), "Nothing is being recorded.");
  EXPECT_EQ(error_of(harness.call("quit_app")), "boom");
  // Only the exception that is not the program's own error type is a fault worth logging.
  EXPECT_TRUE(capture.contains(log::Level::error, "vory_desktop_lib::commands", "quit_app failed: boom"));
  EXPECT_FALSE(capture.contains(log::Level::error, "vory_desktop_lib::commands", "stop_recording"));
}

TEST_F(DispatchTest, InlineRowsRunOnTheMainThreadAndTasksOffIt) {
  ASSERT_TRUE(harness.call("search", Json{{"q", "x"}}).is_ok());
  ASSERT_TRUE(harness.call("start_recording").is_ok());
  EXPECT_TRUE(seen.inline_on_main);
  EXPECT_TRUE(seen.task_off_main);
}

TEST_F(DispatchTest, InlineAnswersBeforeDispatchReturns) {
  bool answered = false;
  shell::Invocation inv{"search", Json{{"q", "x"}}, "strip",
                        shell::Reply("search", [&](Response) { answered = true; })};
  Dispatcher dispatcher(harness.shell(), asio::system_executor(), std::make_shared<const CommandTable>(rows(seen)));
  EXPECT_TRUE(dispatcher.command_dispatch(inv));
  EXPECT_TRUE(answered);
}

TEST_F(DispatchTest, NamesMatchExactlyOrGoBackToTheShell) {
  const char* unknown[] = {
      "Search",    "search ", " search", "SEARCH", "sea", "se", "", "searchx", "aaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "clip_pin\n"};
  for (const char* name : unknown) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(harness.call(name)), "Command " + std::string(name) + " not found");
  }
  Dispatcher dispatcher(harness.shell(), asio::system_executor(), std::make_shared<const CommandTable>(rows(seen)));
  bool answered = false;
  shell::Invocation inv{"nope", Json::object(), "strip", shell::Reply("nope", [&](Response) { answered = true; })};
  EXPECT_FALSE(dispatcher.command_dispatch(inv));
  EXPECT_FALSE(inv.reply.answered()) << "an unknown name is left for the shell to answer";
}

TEST(DispatchState, UnregisteredStateIsAnsweredWithItsKeyAndCommand) {
  Seen seen;
  DispatchHarness harness(rows(seen));  // nothing managed
  EXPECT_EQ(error_of(harness.call("clips")), "state `core` of command `clips` was never registered");
  EXPECT_EQ(error_of(harness.call("ask_cancel", Json{{"id", "a"}})),
            "state `jobs` of command `ask_cancel` was never registered");
  // State is read in parameter order too: before the keyed argument that is missing.
  EXPECT_EQ(error_of(harness.call("search")), "state `core` of command `search` was never registered");
  EXPECT_EQ(seen.bodies, 0);
}

TEST(CommandTableRules, RefusesNamesOutsideTheRulesAndDuplicates) {
  auto body = [](const CommandCall&) {};
  const char* bad[] = {"ab", "abcdefghijklmnopqrstuvwxyza", "Search", "with space", "dash-name", "digit1"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    std::vector<Command> r;
    r.push_back(command(name, Runs::Inline, body));
    EXPECT_THROW(CommandTable{std::move(r)}, std::invalid_argument);
  }
  std::vector<Command> twice;
  twice.push_back(command("clips", Runs::Inline, body));
  twice.push_back(command("clips", Runs::Task, body));
  EXPECT_THROW(CommandTable{std::move(twice)}, std::invalid_argument);

  std::vector<Command> edges;
  edges.push_back(command("abc", Runs::Inline, body));
  edges.push_back(command("abcdefghijklmnopqrstuvwxyz", Runs::Inline, body));
  CommandTable table(std::move(edges));
  EXPECT_NE(table.find("abc"), nullptr);
  EXPECT_NE(table.find("abcdefghijklmnopqrstuvwxyz"), nullptr);
  EXPECT_EQ(table.find("abd"), nullptr);
}

TEST(CommandTableRules, AnInlineRowCannotHaveACoroutineBody) {
  EXPECT_THROW(command("sign_out", Runs::Inline, [](const CommandCall&) -> asio::awaitable<void> { co_return; }),
               std::logic_error);
}

}  // namespace
}  // namespace vory::desktop
