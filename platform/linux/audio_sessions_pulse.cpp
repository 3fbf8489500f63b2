// Capture sessions from PulseAudio (or PipeWire's pulse server): the uncorked source outputs of every
// capture source that is no monitor of a sink, so a meeting app that records from a headset picked in
// the app, not the default microphone, is seen too, while a recorder of played sound is not. Every query
// opens its own short connection, so a server that went away or came back is simply found or not found
// by the next query, and nothing outlives the query. A query first looks whether any server could answer
// (below), since with none it would still read the client configuration and set up a 64 MB shared pool
// every few seconds only to fail.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/audio_sessions.h"
#include "vory/platform/window_list.h"

namespace vory::platform {

namespace {

// A server that does not answer within this time counts as absent for this pass.
constexpr std::chrono::milliseconds kQueryBudget{2000};

struct Query {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  bool failed = false;
  int pending = 0;
  std::set<std::uint32_t> capture_sources;  // sources that are no monitor of a sink
  std::vector<AudioSession> sessions;

  ~Query() {
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // Runs the loop until `done` holds, the context fails or the budget is spent.
  template <typename Done>
  bool run(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      if (failed) return false;
      const pa_context_state_t st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop) < 0) return false;
      if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
  }
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  if (info && info->monitor_of_sink == PA_INVALID_INDEX) q->capture_sources.insert(info->index);
  if (eol) --q->pending;
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  if (info && q->capture_sources.contains(info->source) && !info->corked) {
    AudioSession s;
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      try {
        const unsigned long v = std::stoul(pid);
        if (v <= UINT32_MAX) s.pid = static_cast<std::uint32_t>(v);
      } catch (const std::exception&) {
        s.pid = 0;
      }
    }
    if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
      s.process = binary;
    } else if (s.pid != 0) {
      s.process = process_image_name(s.pid);
    }
    q->sessions.push_back(std::move(s));
  }
  if (eol) --q->pending;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Whether a server could answer a connection, by where the client library looks for one: a server named
// in the environment or in a client configuration (or one of its other ways of finding a server switched
// on there) always counts; otherwise the socket of the user's server or of the system-wide one must be
// there. Without a runtime folder the library has other places to look, so a server always counts then.
// The configuration files are read again only when they change.
class ServerLookout {
 public:
  bool may_answer() {
    if (!env("PULSE_SERVER").empty()) return true;
    if (configured()) return true;
    std::string runtime = env("PULSE_RUNTIME_PATH");
    if (runtime.empty()) {
      const std::string xdg = env("XDG_RUNTIME_DIR");
      if (xdg.empty()) return true;
      runtime = xdg + "/pulse";
    }
    return socket_at(runtime + "/native") || socket_at("/run/pulse/native") || socket_at("/var/run/pulse/native");
  }

 private:
  struct Seen {
    ::timespec mtime{};
    off_t size = -1;
    bool names_a_server = false;
  };

  static bool socket_at(const std::string& path) {
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  std::vector<std::string> config_files() const {
    std::vector<std::string> files;
    if (const std::string own = env("PULSE_CLIENTCONFIG"); !own.empty()) files.push_back(own);
    const std::string home = env("HOME");
    std::string config = env("XDG_CONFIG_HOME");
    if (config.empty() && !home.empty()) config = home + "/.config";
    if (!home.empty()) files.push_back(home + "/.pulse/client.conf");
    if (!config.empty()) files.push_back(config + "/pulse/client.conf");
    files.push_back("/etc/pulse/client.conf");
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/etc/pulse/client.conf.d", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".conf") files.push_back(it->path().string());
    return files;
  }

  // A line that sets a server or a way of finding one: `default-server`, `auto-connect-display` or
  // `auto-connect-localhost`, not commented out.
  static bool names_a_server(const std::string& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
      const std::string_view key = std::string_view(line).substr(start);
      for (std::string_view k : {"default-server", "auto-connect-display", "auto-connect-localhost"})
        if (key.starts_with(k)) return true;
    }
    return false;
  }

  bool configured() {
    bool any = false;
    std::map<std::string, Seen> now;
    for (const std::string& path : config_files()) {
      struct ::stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      Seen seen{st.st_mtim, st.st_size, false};
      auto was = seen_.find(path);
      if (was != seen_.end() && was->second.size == seen.size && was->second.mtime.tv_sec == seen.mtime.tv_sec &&
          was->second.mtime.tv_nsec == seen.mtime.tv_nsec) {
        seen.names_a_server = was->second.names_a_server;
      } else {
        seen.names_a_server = names_a_server(path);
      }
      any = any || seen.names_a_server;
      now.emplace(path, seen);
    }
    seen_ = std::move(now);
    return any;
  }

  std::map<std::string, Seen> seen_;
};

class PulseAudioSessions final : public AudioSessions {
 public:
  std::vector<AudioSession> active_capture_sessions() override {
    {
      MutexLock lock(mutex_);
      if (!lookout_.may_answer()) return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + kQueryBudget;
    Query q;
    q.loop = pa_mainloop_new();
    if (!q.loop) return {};
    q.ctx = pa_context_new(pa_mainloop_get_api(q.loop), "vory-detect");
    if (!q.ctx || pa_context_connect(q.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return {};
    if (!q.run([&] { return pa_context_get_state(q.ctx) == PA_CONTEXT_READY; }, deadline)) return {};

    auto wait_op = [&](pa_operation* op) {
      if (!op) return false;
      ++q.pending;
      const bool ok = q.run([&] { return q.pending == 0; }, deadline);
      pa_operation_unref(op);
      return ok && !q.failed;
    };
    if (!wait_op(pa_context_get_source_info_list(q.ctx, on_source_info, &q)) || q.capture_sources.empty()) return {};
    if (!wait_op(pa_context_get_source_output_info_list(q.ctx, on_source_output, &q))) return {};
    return std::move(q.sessions);
  }

 private:
  Mutex mutex_;
  ServerLookout lookout_ VORY_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<AudioSessions> make_pulse_audio_sessions() { return std::make_shared<PulseAudioSessions>(); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace vory::platform
