// The meeting screens' heavy paths: reading and ordering a meeting list of 1,000 meetings (5 MB)
// against a bare parse of the same body; encoding and hashing 40 notes images of 1 MiB against the
// base64 and sha256sum tools over the same bytes (and the whole inline call over a stand-in on
// 127.0.0.1); notes HTML to text over 10 MiB.
//
// Times are CPU times of the work (the tools' own CPU time for the tools), so the comparison holds
// on a loaded machine.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meetings/notes.h"
#include "meetings/records.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// ---- the meeting list ----

const std::string& meetings_body() {
  static const std::string body = [] {
    std::mt19937 rng(7);
    nlohmann::json list = nlohmann::json::array();
    const std::string words = "roadmap budget hiring launch review design metrics customer follow-up ";
    for (int i = 0; i < 1000; ++i) {
      std::string summary;
      while (summary.size() < 3600) summary += words.substr(rng() % 40, 30) + "\n";
      nlohmann::json actions = nlohmann::json::array();
      for (int a = 0; a < 6; ++a) actions.push_back({{"text", fmt::format("Action {} of meeting {}", a, i)}});
      nlohmann::json people = nlohmann::json::array();
      for (int p = 0; p < 5; ++p) {
        people.push_back(
            {{"name", fmt::format("Person {}", p)}, {"email", fmt::format("p{}@example.com", p)}, {"isHost", p == 0}});
      }
      list.push_back(
          {{"sessionId", fmt::format("sess-{:04}", i)},
           {"title", fmt::format("Weekly sync {}", i)},
           {"platform", "zoom"},
           {"status", "done"},
           {"startTime", fmt::format("2024-{:02}-{:02}T{:02}:00:00Z", 1 + rng() % 12, 1 + rng() % 28, rng() % 24)},
           {"endTime", "2024-06-01T10:30:00Z"},
           {"updatedAt", "2024-06-01T11:00:00Z"},
           {"participants", people},
           {"folderIds", {"f-1", "f-2"}},
           {"detailedSummary", {{"summary", summary}, {"actionItems", actions}}}});
    }
    return list.dump();
  }();
  return body;
}

void BM_MeetingsListBareParse(benchmark::State& state) {
  const std::string& body = meetings_body();
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MeetingsListBareParse)->Unit(benchmark::kMillisecond);

// What the command does with the body: parse, read every meeting, order, keep 50, write the reply.
void BM_MeetingsListReply1000(benchmark::State& state) {
  const std::string& body = meetings_body();
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(body);
    std::string reply = meetings_list_reply(parsed).dump();
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MeetingsListReply1000)->Unit(benchmark::kMillisecond);

// ---- notes images ----

constexpr int kImages = 40;
constexpr std::size_t kImageBytes = 1u << 20;

const std::vector<std::string>& images() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(11);
    std::vector<std::string> out;
    for (int i = 0; i < kImages; ++i) {
      std::string b(kImageBytes, '\0');
      for (char& c : b) c = static_cast<char>(rng());
      out.push_back(std::move(b));
    }
    return out;
  }();
  return all;
}

// The fetch's own work per image: the data URL, then its SHA-256 as the store's key.
void BM_NotesImagesEncodeAndHash40x1MiB(benchmark::State& state) {
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    for (const std::string& bytes : images()) {
      std::string url = notes_image_data_url("image/png", bytes);
      notes_image_store(url, "/api/v1/files/f/content");
      benchmark::DoNotOptimize(url);
    }
    state.SetIterationTime(thread_cpu_seconds() - start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
}
BENCHMARK(BM_NotesImagesEncodeAndHash40x1MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same bytes through the tools: each file base64-encoded and the encoding hashed.
void BM_NotesImagesBase64Sha256sumTools(benchmark::State& state) {
  static testing::TempDir dir("vory-bench");
  static const bool written = [] {
    for (int i = 0; i < kImages; ++i) {
      std::ofstream(dir / fmt::format("img{}.bin", i), std::ios::binary) << images()[static_cast<std::size_t>(i)];
    }
    return true;
  }();
  (void)written;
  const std::string command = fmt::format(
      "cd '{}' && for f in img*.bin; do base64 -w0 \"$f\" | sha256sum > /dev/null; done", dir.path().string());
  for (auto _ : state) {
    const double start = children_cpu_seconds();
    if (std::system(command.c_str()) != 0) state.SkipWithError("base64 or sha256sum failed");
    state.SetIterationTime(children_cpu_seconds() - start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
}
BENCHMARK(BM_NotesImagesBase64Sha256sumTools)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole command body over a stand-in chat service on 127.0.0.1 (wall time; network included).
void BM_NotesInlineImages40x1MiBLoopback(benchmark::State& state) {
  testing::HttpServer server;
  server.route("GET", "/api/v1/files/*", [](const testing::HttpRequest& r) {
    const std::size_t n = std::stoul(r.path.substr(std::string("/api/v1/files/img").size()));
    return testing::HttpResponse::text(200, images()[n % kImages], "image/png");
  });
  boost::asio::thread_pool pool(2);
  Endpoints e;
  e.api_url = e.chat_url = server.base_url();
  ApiClient client = api_client_new(e, "tok", "", "1.0", pool.get_executor());
  std::string html;
  for (int i = 0; i < kImages; ++i) html += fmt::format("<p><img src=\"/api/v1/files/img{}/content\"></p>", i);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (auto _ : state) {
    auto done = boost::asio::co_spawn(io, notes_inline_images(client, html), boost::asio::use_future);
    std::string out = done.get();
    benchmark::DoNotOptimize(out);
  }
  work.reset();
  runner.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImages * kImageBytes);
  server.stop();
  pool.join();
}
BENCHMARK(BM_NotesInlineImages40x1MiBLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- notes HTML to text ----

const std::string& notes_html() {
  static const std::string html = [] {
    const std::string block =
        "<p>Agenda for the <b>quarterly</b> review &amp; planning</p><p><br></p>"
        "<ul><li>Budget: 12&nbsp;% over &lt;plan&gt;</li><li>Hiring &quot;two&quot; engineers</li></ul>"
        "<h2>Decisions</h2><p>We&#39;ll ship the <i>beta</i> on Friday.<br>Owner: Ann</p>"
        "<p><img src=\"/api/v1/files/abc123/content\" alt=\"chart\"></p><blockquote>Quote</blockquote>"
        "<div>Plain text runs here for a while so that the scanner has text between the tags as real notes do.</div>";
    std::string out;
    while (out.size() < (10u << 20)) out += block;
    return out;
  }();
  return html;
}

void BM_NotesHtmlToText10MiB(benchmark::State& state) {
  const std::string& html = notes_html();
  for (auto _ : state) {
    std::string text = notes_html_to_text(html);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_NotesHtmlToText10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vory::core
