// The assistant through the built program: `vory --headless`, signed in at the stand-in backend (which
// also stands in for the chat service), driven through its JSON lines as the page would be.
//
// Answer stream, beside `curl -N` reading the same stand-in stream, interleaved, 200 rounds each:
// - first token: from the stand-in writing the first text frame to the `ask:event` line of that text
//   arriving from the program, against the first line arriving from curl; target: at most curl's
//   median plus 2 ms;
// - a 400-frame, 16 KiB answer: from the first frame written to the `done` event, against curl's end of
//   output; target: at most 1.2 times curl's median.
// Peak memory of the program (VmHWM after clear_refs, less the resident size before the command):
// - attach_bytes of a 25 MiB picture as a data URI (the 35 MB line included): at most 3 times the
//   decoded size, and the resident size back within 5 MiB afterwards;
// - attach_upload of a 20 MiB attachment: at most 2.2 times the file;
// - mail_send with two 25 MiB attachments: at most 2.5 times the request body the backend receives.
//
//   build/default/bench/desktop/vory_ask_program_bench [rounds] [--stream-only]
//   (--stream-only leaves out the memory figures, for profiling the answer stream alone)
//   (VORY_BENCH_PROGRAM=path runs another build of the program instead of this tree's)

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vory/testing/stand_in_backend.h"
#include "vory/base/base64.h"

// The program the helpers below start.
namespace {
const char* vory_program() {
  const char* other = std::getenv("VORY_BENCH_PROGRAM");
  return other && *other ? other : VORY_BUILT_EXECUTABLE;
}
}  // namespace
#define VORY_EXECUTABLE vory_program()
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
namespace th = vory::testing;
using Clock = std::chrono::steady_clock;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::atomic<Clock::rep> g_first_write{0};
std::atomic<int> g_mode{0};  // 0: one frame after 5 ms; 1: 400 frames of 16 KiB in all

double ms_between(Clock::rep from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - Clock::time_point(Clock::duration(from))).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string frame(std::size_t i, std::size_t bytes) {
  return "data: {\"type\":\"text\",\"text\":\"" + std::string(bytes, static_cast<char>('a' + i % 26)) + "\"}\n\n";
}

void stream_route(th::HttpServer& server) {
  server.route("POST", "/api/v1/chat/stream", [](const th::HttpRequest&) {
    th::HttpResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [](th::BodyWriter& w) {
      if (g_mode == 0) {
        // The first frame goes out 5 ms after the head, so connection set-up is not part of it.
        std::this_thread::sleep_for(5ms);
        g_first_write = Clock::now().time_since_epoch().count();
        w.write(frame(0, 8));
      } else {
        g_first_write = Clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < 400; ++i) w.write(frame(i, 16 * 1024 / 400));
      }
    };
    return r;
  });
}

// The program itself: a descendant of the keyring session's shell whose image is the built program.
pid_t find_program(pid_t root) {
  const std::string exe = fs::canonical(VORY_EXECUTABLE).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec).string() != exe) continue;
      // Walk up to the session's process.
      pid_t p = std::stoi(name);
      for (int depth = 0; depth < 8 && p > 1; ++depth) {
        if (p == root) return std::stoi(name);
        std::ifstream status("/proc/" + std::to_string(p) + "/status");
        std::string line;
        pid_t parent = 0;
        while (std::getline(status, line))
          if (line.rfind("PPid:", 0) == 0) parent = std::stoi(line.substr(5));
        p = parent;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// VmHWM and VmRSS in MiB.
std::pair<double, double> memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double hwm = 0, rss = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
  }
  return {hwm, rss};
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The answer's time: the program's `ask:event` lines for the id read until `kind` arrives. Only each
// line's head is looked at (the event, the window and the payload's first keys come in a fixed order),
// so the reading stays a small part of what is timed although text events carry the whole answer.
Clock::time_point wait_event(Child& child, const std::string& id, const std::string& kind) {
  const std::string head = R"({"event":"ask:event","window":"panel","payload":{"id":)" + Json(id).dump() +
                           R"(,"kind":)" + Json(kind).dump() + ",";
  for (;;) {
    std::optional<std::string_view> line = child.next_line(30s);
    if (!line) {
      std::fprintf(stderr, "no %s event for %s\n%s\n", kind.c_str(), id.c_str(), child.err().c_str());
      std::exit(1);
    }
    if (line->starts_with(head)) return Clock::now();
  }
}

struct CurlTimes {
  Clock::time_point first, end;
};

CurlTimes curl_read(const std::string& url) {
  Child curl({"curl", "-sN", "-X", "POST", "-H", "Content-Type: application/json", "--data", "{}", url}, {});
  CurlTimes t;
  bool first = true;
  while (std::optional<std::string_view> line = curl.next_line(30s)) {
    if (first) t.first = Clock::now();
    first = false;
  }
  t.end = Clock::now();
  curl.finish(5s);
  return t;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// attach_bytes of `bytes`; the attachment's id.
std::string attach(Driver& driver, const std::string& name, const std::string& bytes) {
  Json answer = driver.ask("attach_bytes", {{"name", name}, {"base64", vory::base64::encode(bytes)}}, 120s);
  if (!answer.contains("ok")) {
    std::fprintf(stderr, "attach_bytes answered %s\n", answer.dump().c_str());
    std::exit(1);
  }
  return answer["ok"]["id"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  bool stream_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stream-only") {
      stream_only = true;
    } else {
      rounds = std::atoi(argv[i]);
      // Medians of no rounds have no value to print.
      if (rounds < 1) {
        std::fprintf(stderr, "usage: vory_ask_program_bench [rounds >= 1] [--stream-only]\n");
        return 2;
      }
    }
  }
  vory::core::test::StandInBackend backend;
  // The chat service apart, taking the mail's 70 MB body.
  th::HttpServer::Options chat_options;
  chat_options.max_body_bytes = 256u << 20;
  th::HttpServer chat(chat_options);
  stream_route(chat);
  std::atomic<std::size_t> mail_body_bytes{0};
  chat.route("POST", "/api/v1/compose/compose", [&](const th::HttpRequest& r) {
    mail_body_bytes = r.body.size();
    return th::HttpResponse::json(200, R"({"sent":true})");
  });
  chat.route("POST", "/api/v1/files/upload",
             [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"file_id":"f-1"})"); });

  char tmpl[] = "/tmp/vory-ask-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  Child child = vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                     {{"VORY_CHAT_API_URL", chat.base_url()}});
  Driver driver(child);
  if (!driver.wait_signed_in_and_streaming()) {
    std::fprintf(stderr, "the program did not sign in\n%s\n", child.err().c_str());
    return 1;
  }
  const pid_t program = find_program(child.pid());
  if (program < 0) {
    std::fprintf(stderr, "the program's process was not found\n");
    return 1;
  }
  const std::string stream_url = chat.base_url() + "/api/v1/chat/stream";

  std::vector<double> ours_first, curl_first, ours_whole, curl_whole;
  int n = 0;
  for (int round = 0; round < rounds; ++round) {
    g_mode = 0;
    const CurlTimes c1 = curl_read(stream_url);
    curl_first.push_back(ms_between(g_first_write, c1.first));
    std::string id = "q" + std::to_string(++n);
    child.send(Json{
        {"id", 100000 + n}, {"cmd", "ask_send"}, {"args", {{"id", id}, {"message", "hi"}, {"sources", Json::array()}}}}
                   .dump());
    ours_first.push_back(ms_between(g_first_write, wait_event(child, id, "text")));
    wait_event(child, id, "done");

    g_mode = 1;
    const CurlTimes c2 = curl_read(stream_url);
    curl_whole.push_back(ms_between(g_first_write, c2.end));
    id = "q" + std::to_string(++n);
    child.send(Json{
        {"id", 100000 + n}, {"cmd", "ask_send"}, {"args", {{"id", id}, {"message", "hi"}, {"sources", Json::array()}}}}
                   .dump());
    ours_whole.push_back(ms_between(g_first_write, wait_event(child, id, "done")));
  }
  std::printf("first token over %d rounds: ours %.3f ms, curl -N %.3f ms (median; target ours <= curl + 2 ms: %s)\n",
              rounds, median(ours_first), median(curl_first),
              median(ours_first) <= median(curl_first) + 2.0 ? "met" : "MISSED");
  std::printf("400 frames, 16 KiB: ours %.3f ms, curl -N %.3f ms, ratio %.2f (target <= 1.2: %s)\n", median(ours_whole),
              median(curl_whole), median(ours_whole) / median(curl_whole),
              median(ours_whole) <= 1.2 * median(curl_whole) ? "met" : "MISSED");

  if (stream_only) {
    const int status = child.finish(30s);
    if (status != 0) std::fprintf(stderr, "the program ended with %d:\n%s\n", status, child.err().c_str());
    fs::remove_all(home);
    return 0;
  }

  // ---- memory ----
  constexpr std::size_t kPaste = 26'214'400;  // 25 MiB
  const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(kPaste - 8, 1);
  const std::string uri = "data:image/png;base64," + vory::base64::encode(png);
  const Json paste_args = {{"base64", uri}};
  const double before = memory_of(program).second;
  reset_peak(program);
  Json answer = driver.ask("attach_bytes", paste_args, 120s);
  const auto [paste_peak, paste_after] = memory_of(program);
  std::printf(
      "attach_bytes of 25 MiB (a %.1f MB line): answer %s; peak %.1f MiB above the %.1f MiB before = %.2fx the "
      "decoded size (target <= 3); after %.1f MiB, %+.1f MiB (target within 5)\n",
      static_cast<double>(uri.size()) / 1e6,
      answer.contains("ok") ? answer["ok"]["name"].dump().c_str() : answer.dump().c_str(), paste_peak - before, before,
      (paste_peak - before) / 25.0, paste_after, paste_after - before);

  const std::string upload_id = attach(driver, "report.pdf", random_bytes(20u << 20, 2));
  const double before_upload = memory_of(program).second;
  reset_peak(program);
  answer = driver.ask("attach_upload", {{"id", upload_id}}, 120s);
  const double upload_peak = memory_of(program).first;
  std::printf(
      "attach_upload of 20 MiB: answer %s; peak %.1f MiB above the %.1f MiB before = %.2fx the file (target <= "
      "2.2)\n",
      answer.dump().c_str(), upload_peak - before_upload, before_upload, (upload_peak - before_upload) / 20.0);

  const std::string a = attach(driver, "a.pdf", random_bytes(kPaste, 3));
  const std::string b = attach(driver, "b.pdf", random_bytes(kPaste, 4));
  const double before_mail = memory_of(program).second;
  reset_peak(program);
  answer = driver.ask("mail_send",
                      {{"kind", "new"},
                       {"body", {{"to", Json::array({"ann@example.com"})}, {"subject", "Files"}, {"body", "Both."}}},
                       {"attachments", Json::array({a, b})}},
                      180s);
  const double mail_peak = memory_of(program).first;
  const double body_mib = static_cast<double>(mail_body_bytes.load()) / (1 << 20);
  std::printf(
      "mail_send with two 25 MiB files: answer %s; request body %.1f MiB; peak %.1f MiB above the %.1f MiB "
      "before = %.2fx the body (target <= 2.5)\n",
      answer.dump().c_str(), body_mib, mail_peak - before_mail, before_mail,
      body_mib > 0 ? (mail_peak - before_mail) / body_mib : 0.0);

  const int status = child.finish(30s);
  if (status != 0) std::fprintf(stderr, "the program ended with %d:\n%s\n", status, child.err().c_str());
  fs::remove_all(home);
  return 0;
}
