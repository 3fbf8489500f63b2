// The answer stream against a bare libcurl read of the same stand-in stream (what `curl -N` does):
// the time from the stand-in writing the first text frame to the first `text` event leaving the stream
// reader, and the whole read of a 400-frame, 16 KiB answer. Runs are interleaved, 200 of each; the
// figures are medians.
//
//   build/default/bench/core/vory_ask_stream_bench

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ask/stream.h"
#include "vory/testing/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace th = vory::testing;
namespace core = vory::core;

std::atomic<Clock::rep> g_first_write{0};

std::string frame(std::size_t i, std::size_t bytes) {
  std::string text(bytes, static_cast<char>('a' + i % 26));
  return "data: {\"type\":\"text\",\"text\":\"" + text + "\"}\n\n";
}

double ms(Clock::rep ticks) { return std::chrono::duration<double, std::milli>(Clock::duration(ticks)).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t on_curl_body(char*, std::size_t size, std::size_t n, void* user) {
  auto* first = static_cast<Clock::rep*>(user);
  if (*first == 0) *first = Clock::now().time_since_epoch().count();
  return size * n;
}

// One bare read; the first byte's time since the stand-in's first write, and the whole read's time.
std::pair<double, double> curl_read(const std::string& url) {
  CURL* h = curl_easy_init();
  Clock::rep first = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_curl_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &first);
  const auto t0 = Clock::now();
  curl_easy_perform(h);
  const auto t1 = Clock::now();
  curl_easy_cleanup(h);
  return {ms(first - g_first_write.load()), std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

std::pair<double, double> ask_read(vory::AsyncRuntime& async, const core::ApiClient& account, const std::string& url) {
  core::AskStreamState state;
  state.id = "b";
  Clock::rep first = 0;
  state.emit = [&first](const core::AskEvent& e) {
    if (first == 0 && e.kind == "text") first = Clock::now().time_since_epoch().count();
  };
  const auto t0 = Clock::now();
  async.spawn(core::ask_stream_exchange(account, url, "{}", state)).join();
  const auto t1 = Clock::now();
  return {ms(first - g_first_write.load()), std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  th::HttpServer server;
  // The first frame goes out 5 ms after the head, so connection set-up is not part of the first token.
  server.route("POST", "/first", [](const th::HttpRequest&) {
    th::HttpResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [](th::BodyWriter& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      g_first_write = Clock::now().time_since_epoch().count();
      w.write(frame(0, 8));
    };
    return r;
  });
  server.route("POST", "/long", [](const th::HttpRequest&) {
    th::HttpResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [](th::BodyWriter& w) {
      g_first_write = Clock::now().time_since_epoch().count();
      for (std::size_t i = 0; i < 400; ++i) w.write(frame(i, 16 * 1024 / 400));
    };
    return r;
  });

  vory::AsyncRuntime async;
  core::Endpoints e;
  e.chat_url = server.base_url();
  const core::ApiClient account = core::api_client_new(e, "t", "", "1", async.blocking_executor());

  std::vector<double> curl_first, ask_first, curl_whole, ask_whole;
  for (int i = 0; i < 200; ++i) {
    curl_first.push_back(curl_read(server.base_url() + "/first").first);
    ask_first.push_back(ask_read(async, account, server.base_url() + "/first").first);
    curl_whole.push_back(curl_read(server.base_url() + "/long").second);
    ask_whole.push_back(ask_read(async, account, server.base_url() + "/long").second);
  }
  std::printf("first token: ask %.3f ms, curl %.3f ms (median of 200; target ask <= curl + 2 ms)\n", median(ask_first),
              median(curl_first));
  std::printf("400 frames, 16 KiB: ask %.3f ms, curl %.3f ms, ratio %.2f (target <= 1.2)\n", median(ask_whole),
              median(curl_whole), median(ask_whole) / median(curl_whole));
  return 0;
}
