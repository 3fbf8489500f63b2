#include "vory/shell/line_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vory/base/clock.h"
#include "vory/base/error.h"
#include "vory/base/json_helpers.h"
#include "vory/shell/line_protocol.h"

namespace vory::shell {
namespace {

using vory::desktop::testing::test_config;

TEST(LineProtocol, ReadsRequestsAndRefusesWhatIsNotOne) {
  struct Case {
    const char* name;
    const char* line;
    // A request: its id, command, args and window; a refusal: its id and the start of its text.
    bool request;
    Json id;
    std::string text;  // command, or the refusal's beginning
    Json args;
    std::string window;
  };
  const Case cases[] = {
      {"full", R"({"id":1,"cmd":"search","args":{"q":"x"},"window":"panel"})", true, 1, "search", Json{{"q", "x"}},
       "panel"},
      {"defaults", R"({"id":"a","cmd":"clips"})", true, "a", "clips", Json::object(), "strip"},
      {"null_window", R"({"id":2,"cmd":"clips","window":null})", true, 2, "clips", Json::object(), "strip"},
      {"no_id", R"({"cmd":"clips"})", true, nullptr, "clips", Json::object(), "strip"},
      {"args_not_object", R"({"id":3,"cmd":"clips","args":[]})", true, 3, "clips", Json::array(), "strip"},
      {"id_any_value", R"({"id":{"n":[1]},"cmd":"x"})", true, Json{{"n", {1}}}, "x", Json::object(), "strip"},
      {"not_json", R"({"id":1,"cmd":)", false, nullptr, "invalid request: ", {}, {}},
      {"trailing_text", R"({"id":1,"cmd":"x"} {})", false, nullptr, "invalid request: ", {}, {}},
      {"duplicate_key", R"({"id":1,"cmd":"x","cmd":"y"})", false, nullptr, "invalid request: ", {}, {}},
      {"not_object", R"([1,2])", false, nullptr, "invalid request: expected a JSON object", {}, {}},
      {"missing_cmd", R"({"id":7,"args":{}})", false, 7, "invalid request: missing \"cmd\"", {}, {}},
      {"cmd_not_text", R"({"id":8,"cmd":5})", false, 8, "invalid request: \"cmd\" must be a string", {}, {}},
      {"window_not_text",
       R"({"id":9,"cmd":"x","window":1})",
       false,
       9,
       "invalid request: \"window\" must be a string",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_request_line(c.line);
    if (c.request) {
      auto* r = std::get_if<LineRequest>(&parsed);
      ASSERT_NE(r, nullptr) << std::get<LineRejection>(parsed).text;
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->command, c.text);
      EXPECT_EQ(r->args, c.args);
      EXPECT_EQ(r->window, c.window);
    } else {
      auto* r = std::get_if<LineRejection>(&parsed);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->text.rfind(c.text, 0), 0u) << r->text;
    }
  }
}

TEST(LineProtocol, ABase64BodyTakesThePlaceOfTheArguments) {
  auto parsed = parse_request_line(R"({"id":1,"cmd":"capture_video_web_chunk","body_base64":"AAH/+g=="})");
  auto* r = std::get_if<LineRequest>(&parsed);
  ASSERT_NE(r, nullptr) << std::get<LineRejection>(parsed).text;
  ASSERT_TRUE(r->body.has_value());
  EXPECT_EQ(*r->body, (Bytes{0x00, 0x01, 0xFF, 0xFA}));
  ASSERT_TRUE(std::get_if<LineRequest>(&(parsed = parse_request_line(R"({"id":2,"cmd":"x","body_base64":""})"))));
  EXPECT_EQ(std::get<LineRequest>(parsed).body, Bytes{});

  const char* refused[] = {
      R"({"id":3,"cmd":"x","body_base64":"AAH"})",             // not a multiple of four
      R"({"id":3,"cmd":"x","body_base64":"AA=A"})",            // data after the padding
      R"({"id":3,"cmd":"x","body_base64":"AA-_"})",            // the URL alphabet
      R"({"id":3,"cmd":"x","body_base64":"AAAA\nAAAA"})",      // white space
      R"({"id":3,"cmd":"x","body_base64":"A==="})",            // too much padding
      R"({"id":3,"cmd":"x","body_base64":5})",                 // not a text
      R"({"id":3,"cmd":"x","body_base64":"AAAA","args":{}})",  // both forms
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    auto p = parse_request_line(line);
    auto* rejection = std::get_if<LineRejection>(&p);
    ASSERT_NE(rejection, nullptr);
    EXPECT_EQ(rejection->id, 3);
  }
}

TEST(LineProtocol, ALineNestedWithoutEndIsRefusedNotCopied) {
  // The id would be copied and written back; nested 100,000 deep, either would overflow the stack.
  const std::string line =
      R"({"cmd":"x","id":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"args":{}})";
  auto parsed = parse_request_line(line);
  auto* r = std::get_if<LineRejection>(&parsed);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, Json(nullptr));
  EXPECT_EQ(r->text, "invalid request: invalid JSON: nested deeper than 512 levels");
  EXPECT_EQ(reply_line(r->id, Response::err(r->text)),
            R"({"id":null,"err":"invalid request: invalid JSON: nested deeper than 512 levels"})");
}

TEST(LineProtocol, ALineWithLongTextsReadsAsTheLibraryReadsIt) {
  const std::string a(70'000, 'A'), b(65'536, 'b'), c = std::string(70'000, 'c') + "\\n\\\"";
  const std::string lines[] = {
      R"({"id":1,"cmd":"attach_bytes","args":{"name":"x","base64":")" + a + R"("}})",
      // Long texts among short ones, nested, after white space; one with escapes; a long key.
      R"({"cmd":"x","id":")" + b + R"(" ,"args":{"list":["s",")" + a + R"(",[")" + b + R"("],")" + c + R"("],")" + a +
          R"(":"k",)" + "\n" + R"("t":")" + a + "\u00e9" + R"(",)" + R"("u" : ")" + b + R"(" }})",
  };
  for (const std::string& line : lines) {
    auto parsed = parse_request_line(line);
    auto* r = std::get_if<LineRequest>(&parsed);
    ASSERT_NE(r, nullptr) << std::get<LineRejection>(parsed).text;
    const Json whole = Json::parse(line);
    EXPECT_EQ(r->id, whole["id"]);
    EXPECT_EQ(r->args, whole["args"]);
    EXPECT_EQ(r->args.dump(), whole["args"].dump());
  }

  // A faulty long line is refused with the same text as the library's reader gives for it.
  const std::string refused[] = {
      R"({"id":1,"cmd":"x","args":{"a":")" + a + R"(","a":")" + b + R"("}})",
      R"({"id":1,"cmd":"x","args":{"a":")" + a + R"(" "b":1}})",
      R"({"id":1,"cmd":"x","args":{"a":")" + a + R"("}} x)",
      R"({"id":1,"cmd":"x","args":{"a":")" + a,
  };
  for (const std::string& line : refused) {
    auto parsed = parse_request_line(line);
    auto* r = std::get_if<LineRejection>(&parsed);
    ASSERT_NE(r, nullptr);
    std::string expected;
    try {
      vory::json::parse_strict_ordered(line);
    } catch (const vory::Error& e) {
      expected = std::string("invalid request: ") + e.what();
    }
    EXPECT_EQ(r->text, expected);
    EXPECT_FALSE(expected.empty());
  }
}

TEST(LineProtocol, WritesCompactLines) {
  EXPECT_EQ(reply_line(1, Response::ok(Json{{"a", {1, 2}}})), R"({"id":1,"ok":{"a":[1,2]}})");
  EXPECT_EQ(reply_line("x", Response::ok()), R"({"id":"x","ok":null})");
  EXPECT_EQ(reply_line(nullptr, Response::err("Command nope not found")),
            R"({"id":null,"err":"Command nope not found"})");
  EXPECT_EQ(reply_line(-5, Response::err("line\nbreak")), R"({"id":-5,"err":"line\nbreak"})");
  EXPECT_EQ(event_line({"strip:hot", "strip", true}), R"({"event":"strip:hot","window":"strip","payload":true})");
}

TEST(LineProtocol, AnEventLineHasTheBytesOfTheLibrarysCompactDump) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const Json payloads[] = {
      nullptr,
      false,
      Json::object(),
      Json::array(),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0,
      1.0,
      -0.5,
      1e300,
      std::numeric_limits<double>::quiet_NaN(),
      controls + "\"\\/\x7f end",
      "caf\xc3\xa9 \xf0\x9f\x99\x82 \xe2\x82\xac",
      "lone \xff byte",
      "cut \xe2\x82",
      "surrogate \xed\xa0\x80",
      "overlong \xc0\xaf",
      Json::binary({1, 2, 3}),
      Json{{"k\"\n\xff", {1, "two", nullptr, Json::object(), {{"x", Json::array({true})}}}}, {"", "\t"}},
  };
  for (const Json& payload : payloads) {
    const std::string dumped = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    SCOPED_TRACE(dumped);
    EXPECT_EQ(event_line({"a\"b", "panel", payload}), R"({"event":"a\"b","window":"panel","payload":)" + dumped + "}");
  }
}

// Long texts are scanned many bytes at a time: every character that needs an escape or a check, at
// every place around the edges of those blocks, and an answer's growing text.
TEST(LineProtocol, LongTextsKeepTheLibrarysBytesWhereverTheirSpecialCharactersFall) {
  const std::string specials[] = {
      "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x99\x82", "\xff", "\xe2\x82"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(at, 'a');
      text += special;
      text.append(40 - at, 'b');
      for (const std::string& value : {text, text + special, special + text}) {
        const Json payload{{"text", value}};
        SCOPED_TRACE(::testing::Message()
                     << "special " << Json(special).dump(-1, ' ', true, Json::error_handler_t::replace) << " at "
                     << at);
        EXPECT_EQ(event_line({"e", "panel", payload}),
                  R"({"event":"e","window":"panel","payload":)" +
                      payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "}");
      }
    }
  }
  std::string answer;
  for (int piece = 0; piece < 64; ++piece) {
    answer += std::string(static_cast<std::size_t>(piece % 23), static_cast<char>('a' + piece % 26)) + "\xe2\x82\xac\"";
    const Json payload{{"id", "q"}, {"kind", "text"}, {"text", answer}};
    ASSERT_EQ(event_line({"ask:event", "panel", payload}),
              R"({"event":"ask:event","window":"panel","payload":)" + payload.dump() + "}");
  }
}

// Everything readable from `fd` now, without waiting.
std::string read_available(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

TEST(LineWriterTest, LinesFromManyThreadsComeWholeEachThreadsInItsOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // Some lines are longer than a pipe takes in one write, so a line split between writes would show.
  auto line_of = [](int t, int i) {
    return std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i % 7 == 0 ? 70000 : i % 50, 'a' + t);
  };
  {
    LineWriter writer(fds[1]);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t) {
      makers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.write_line(line_of(t, i)));
      });
    }
    for (std::thread& m : makers) m.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  int next[kThreads] = {};
  std::size_t start = 0, nl;
  while ((nl = all.find('\n', start)) != std::string::npos) {
    const std::string line = all.substr(start, nl - start);
    start = nl + 1;
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    ASSERT_EQ(line, line_of(t, next[t])) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(start, all.size());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(LineWriterTest, FlushReturnsOnceTheQueuedLinesAreWritten) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  LineWriter writer(fds[1]);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "line " + std::to_string(i);
    expected += line + "\n";
    writer.write_line(line);
  }
  writer.flush();
  EXPECT_EQ(read_available(fds[0]), expected);
  writer.flush();  // nothing queued: returns at once
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineWriterTest, ASlowReaderMakesWritersWaitAtTheBoundAndLosesNoLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  constexpr std::size_t kBound = 8192;
  constexpr int kLines = 400;  // 400 KB in all: far past the pipe and the bound
  const std::string body(1000, 'x');
  LineWriter writer(fds[1], kBound);
  std::atomic<int> queued{0};
  std::thread maker([&] {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(writer.write_line(std::to_string(i) + ":" + body));
      queued.fetch_add(1);
    }
  });
  // Nobody reads yet: the maker must come to wait for room long before its last line.
  while (writer.waiting_for_room() == 0 && queued.load() < kLines) std::this_thread::yield();
  EXPECT_EQ(writer.waiting_for_room(), 1u);
  // Queued lines are bounded by the pipe, the batch being written and the bound, each a line over.
  EXPECT_LT(queued.load(), 30);
  std::string all;
  char buf[65536];
  ssize_t n;
  std::size_t lines = 0;
  while (lines < kLines && (n = ::read(fds[0], buf, sizeof buf)) > 0) {
    all.append(buf, static_cast<std::size_t>(n));
    lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  }
  maker.join();
  writer.flush();
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += std::to_string(i) + ":" + body + "\n";
  EXPECT_EQ(all, expected);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineWriterTest, AGoneReaderEndsTheOutputAndFlushStillReturns) {
  auto* const was = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    LineWriter writer(fds[1]);
    writer.write_line("into nothing");
    writer.flush();
    EXPECT_FALSE(writer.write_line("dropped"));
    writer.flush();
  }
  ::close(fds[1]);
  std::signal(SIGPIPE, was);
}

// Runs the driver on pipes: the test writes requests and reads lines; the shell runs on the test thread.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() : shell(test_config()) {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    writer = std::make_shared<LineWriter>(out[1]);
    shell.set_invoke_handler([this](Invocation& inv) {
      if (inv.command == "echo") {
        inv.reply.ok(*inv.payload.json());
      } else if (inv.command == "hang") {
        held.push_back(inv.reply);  // answered by nobody until the test says so
        if (on_hold) on_hold();
      } else if (inv.command == "ping") {
        shell.emit("pong", *inv.payload.json());
        inv.reply.ok();
      } else {
        return false;
      }
      return true;
    });
  }
  ~DriverTest() override {
    ::close(out[0]);
    if (in[1] >= 0) ::close(in[1]);
    ::close(in[0]);
  }

  void send(const std::string& text) { ASSERT_EQ(::write(in[1], text.data(), text.size()), ssize_t(text.size())); }
  void end_input() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Everything written so far, once the writer is closed.
  std::vector<std::string> lines() {
    ::close(out[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    std::vector<std::string> result;
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      result.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_EQ(start, all.size()) << "every line ends with a line break";
    return result;
  }

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  HeadlessShell shell;
  std::shared_ptr<LineWriter> writer;
  std::vector<Reply> held;
  std::function<void()> on_hold;  // runs on the main thread after each held request
};

TEST_F(DriverTest, AnswersEveryLineAndExitsWithZeroAtTheEndOfInput) {
  LineDriverOptions options;
  options.max_line_bytes = 64;
  LineDriver driver(shell, in[0], writer, options);
  driver.start();
  send("{\"id\":1,\"cmd\":\"echo\",\"args\":{\"a\":1}}\n");
  send("\n   \n");  // blank lines are not requests
  send("not json\n");
  send("{\"id\":2}\r\n");  // CRLF line ends are taken too
  send("{\"id\":3,\"cmd\":\"nope\"}\n");
  send("{\"id\":4,\"cmd\":\"echo\",\"window\":\"panel\"}\n");
  send("{\"id\":5,\"cmd\":\"echo\",\"args\":\"" + std::string(80, 'x') + "\"}\n");  // past the limit
  send("{\"id\":6,\"cmd\":\"ping\",\"args\":[1]}\n");
  send("{\"id\":7,\"cmd\":\"echo\"}");  // the last line may lack its line break
  end_input();
  EXPECT_EQ(shell.run(), 0);
  driver.stop();
  auto got = lines();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], R"({"id":1,"ok":{"a":1}})");
  EXPECT_EQ(got[1].rfind(R"({"id":null,"err":"invalid request: )", 0), 0u) << got[1];
  EXPECT_EQ(got[2], R"({"id":2,"err":"invalid request: missing \"cmd\""})");
  EXPECT_EQ(got[3], R"({"id":3,"err":"Command nope not found"})");
  EXPECT_EQ(got[4], R"({"id":4,"err":"There is no window labelled panel."})");
  EXPECT_EQ(got[5], R"({"id":null,"err":"invalid request: line longer than 64 bytes"})");
  EXPECT_EQ(got[6], R"({"event":"pong","window":"strip","payload":[1]})");
  EXPECT_EQ(got[7], R"({"id":6,"ok":null})");
  EXPECT_EQ(got[8], R"({"id":7,"ok":{}})");
}

TEST_F(DriverTest, EndOfInputWaitsForLateAnswersThenAnswersTheRest) {
  ManualClock clock;
  LineDriverOptions options;
  options.drain_limit = std::chrono::seconds(15);
  options.clock = &clock;
  LineDriver driver(shell, in[0], writer, options);
  driver.start();
  send("{\"id\":1,\"cmd\":\"hang\"}\n{\"id\":2,\"cmd\":\"hang\"}\n");
  end_input();
  std::thread timekeeper;
  // Once both requests are held, one answers in time and the other never does.
  on_hold = [&] {
    if (held.size() < 2) return;
    timekeeper = std::thread([&] {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      held[0].ok("late but in time");
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(std::chrono::seconds(14));
      EXPECT_EQ(clock.sleeper_count(), 1u) << "still waiting before the limit";
      clock.advance(std::chrono::seconds(1));
    });
  };
  EXPECT_EQ(shell.run(), 0);
  timekeeper.join();
  held[1].ok("too late");  // the driver answered it already; this answer is not written
  driver.stop();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{R"({"id":1,"ok":"late but in time"})",
                                      R"({"id":2,"err":"Command hang did not answer before the input ended"})"}));
}

}  // namespace
}  // namespace vory::shell
