// What the real program costs while nothing changes, and while it records: `vory --drive` with its windows
// on the X server it is given (run it under xvfb-run at 1920x1080; it starts openbox itself), in each state
// below, left to settle, then watched for a span over its whole process tree (the web and network
// processes included):
// - the ticks (utime + stime, 1/100 s) of every process, by name, and in all;
// - the context switches a second of all their threads, and the threads that switch most;
// - the PSS of each process (smaps_rollup) and in all;
// - the events the program delivered to each page, a second, by event and window;
// - the requests the stand-in backend was sent, by method and path, with the seconds into the span of each;
// - the machine's load before and after, beside them.
// States: onboarded and signed out; the release notes open; signed in to the stand-in with the strip idle;
// signed in with a meeting card showing; recording the fixture audio (VORY_AUDIO_FIXTURE); recording speech
// (espeak-ng read through sox, looped on both sources), whose level changes at nearly every step of a meter
// where the fixture's tone often stays level.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/desktop/vory_at_rest_bench
//       [--settle S] [--span S] [--only state,...]
//   (defaults: 30 s to settle, 60 s watched; VORY_BENCH_PROGRAM=path runs another build of the program;
//   VORY_PAGE_WORK_COUNT=1 adds what each page counted of its own work over the span)

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "proc_tree.h"
#include "vory/testing/stand_in_backend.h"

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
using vory::bench::slurp;
using vory::bench::stat_ticks;
using vory::bench::tree_of;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string loadavg() {
  std::string s = slurp("/proc/loadavg");
  // The three averages only.
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Proc {
  std::string name;
  long long ticks = 0;
  std::map<int, long long> switches;  // by thread id
  std::map<int, long long> thread_ticks;
  std::map<int, std::string> thread_names;
};

long long field_after(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size());
}

std::map<int, Proc> sample(const std::vector<int>& pids) {
  std::map<int, Proc> out;
  for (int pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = slurp(base + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    Proc p;
    p.name = slurp(base + "/comm");
    if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    p.ticks = stat_ticks(stat);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(base + "/task", ec)) {
      const std::string status = slurp(task.path().string() + "/status");
      const int tid = std::atoi(task.path().filename().c_str());
      p.switches[tid] =
          field_after(status, "voluntary_ctxt_switches:") + field_after(status, "nonvoluntary_ctxt_switches:");
      p.thread_ticks[tid] = stat_ticks(slurp(task.path().string() + "/stat"));
      std::string tname = slurp(task.path().string() + "/comm");
      if (!tname.empty() && tname.back() == '\n') tname.pop_back();
      p.thread_names[tid] = tname;
    }
    out[pid] = std::move(p);
  }
  return out;
}

double pss_mib(int pid) {
  return static_cast<double>(field_after(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss:")) / 1024.0;
}

double rss_mib(int pid) {
  return static_cast<double>(field_after(slurp("/proc/" + std::to_string(pid) + "/status"), "VmRSS:")) / 1024.0;
}

// The program itself: the process under `root` whose image is the built program.
int find_program(int root) {
  const std::string exe = fs::canonical(VORY_EXECUTABLE).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (int pid : tree_of(root)) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe) return pid;
    }
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// Reads and drops the program's output for `span`, so its pipe never fills; counts the events delivered
// to each page, by event and window, when asked to.
void drain(Child& child, std::chrono::seconds span, std::map<std::string, int>* events = nullptr) {
  const auto deadline = Clock::now() + span;
  constexpr std::string_view kEvent = R"({"event":")";
  constexpr std::string_view kWindow = R"(","window":")";
  while (Clock::now() < deadline) {
    const std::optional<std::string_view> line = child.next_line(200ms);
    if (!events || !line || !line->starts_with(kEvent)) continue;
    const std::string_view rest = line->substr(kEvent.size());
    const std::size_t name_end = rest.find(kWindow);
    if (name_end == std::string_view::npos) continue;
    const std::string_view window = rest.substr(name_end + kWindow.size());
    ++(*events)[std::string(rest.substr(0, name_end)) + " to " + std::string(window.substr(0, window.find('"')))];
  }
}

struct Row {
  std::string state;
  long long ticks = 0;
  double switches_per_s = 0, pss = 0, main_rss = 0;
  std::string load_before, load_after, detail;
};

Row watch(const std::string& state, Child& child, int program, std::chrono::seconds span) {
  Row row;
  row.state = state;
  row.load_before = loadavg();
  const std::vector<int> pids_before = tree_of(program);
  std::vector<int> with_root = pids_before;
  with_root.push_back(program);
  const std::map<int, Proc> a = sample(with_root);
  const auto t0 = Clock::now();
  std::map<std::string, int> events;
  drain(child, span, &events);
  std::vector<int> pids = tree_of(program);
  pids.push_back(program);
  const std::map<int, Proc> b = sample(pids);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  row.load_after = loadavg();

  std::map<std::string, long long> ticks_by_name;
  std::map<std::string, int> count_by_name;
  std::map<std::string, double> pss_by_name;
  struct Thread {
    long long switches, ticks;
    std::string name;
    bool operator<(const Thread& o) const {
      return switches < o.switches || (switches == o.switches && ticks < o.ticks);
    }
  };
  std::vector<Thread> threads;
  long long switches = 0;
  for (const auto& [pid, p] : b) {
    const auto before = a.find(pid);
    const long long dt = p.ticks - (before == a.end() ? 0 : before->second.ticks);
    const std::string name = pid == program ? "vory" : p.name;
    ticks_by_name[name] += dt;
    count_by_name[name] += 1;
    const double pss = pss_mib(pid);
    pss_by_name[name] += pss;
    row.pss += pss;
    row.ticks += dt;
    for (const auto& [tid, n] : p.switches) {
      long long was = 0, was_ticks = 0;
      if (before != a.end()) {
        if (auto t = before->second.switches.find(tid); t != before->second.switches.end()) was = t->second;
        if (auto t = before->second.thread_ticks.find(tid); t != before->second.thread_ticks.end())
          was_ticks = t->second;
      }
      switches += n - was;
      threads.push_back({n - was, p.thread_ticks.at(tid) - was_ticks, name + "/" + p.thread_names.at(tid)});
    }
  }
  row.switches_per_s = static_cast<double>(switches) / seconds;
  row.main_rss = rss_mib(program);
  std::string detail;
  for (const auto& [name, t] : ticks_by_name)
    detail +=
        fmt::format("    {:<22} x{} ticks {:>6}  PSS {:>6.1f} MiB\n", name, count_by_name[name], t, pss_by_name[name]);
  std::sort(threads.rbegin(), threads.rend());
  // Every thread that woke at least once every two seconds or took a tick, by switches, with its ticks a
  // minute: what is left at rest is spread thin over many threads.
  detail += "    threads (switches a second, ticks a minute):\n";
  for (const Thread& t : threads) {
    if (static_cast<double>(t.switches) / seconds < 0.5 && t.ticks == 0) continue;
    detail += fmt::format("      {:<34} {:>7.1f} {:>6.0f}\n", t.name, static_cast<double>(t.switches) / seconds,
                          static_cast<double>(t.ticks) * 60.0 / seconds);
  }
  if (!events.empty()) {
    detail += "    events delivered to pages a second:\n";
    for (const auto& [what, n] : events) detail += fmt::format("      {:<34} {:>7.2f}\n", what, n / seconds);
  }
  row.detail = detail;
  // Scaled to a minute when the span is another length.
  row.ticks = static_cast<long long>(static_cast<double>(row.ticks) * 60.0 / seconds + 0.5);
  return row;
}

// `vory --drive` in a D-Bus session of its own with an unlocked keyring; with a token it starts signed in.
Child start(const fs::path& home, const std::string& token, const std::string& api, const std::string& stream,
            const EnvOverrides& extra) {
  EnvOverrides env = vory::desktop::test::keyring_session_env(home, token, api, stream);
  env["DISPLAY"] = std::getenv("DISPLAY");
  for (const auto& [k, v] : extra) env[k] = v;
  const std::string app(vory::platform::kApplicationIdentifier);
  const std::string where = "xdg:schema '" + app + ".Credential' service '" + app + "' account '" +
                            std::string(vory::platform::kSessionTokenAccount) + "'";
  std::string script = "printf keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n";
  if (!token.empty()) script += "printf %s \"$TOKEN\" | secret-tool store --label=Vory " + where + " || exit 91\n";
  script += "exec \"$VORY\" --drive\n";
  return Child({"dbus-run-session", "--", "sh", "-c", script}, env);
}

std::string iso_in(std::chrono::minutes m) {
  const auto t = std::chrono::system_clock::now() + m;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

// A paragraph read by espeak-ng, as 16 kHz mono for the fixture reader (espeak-ng leaves its data chunk's
// size open, which sox reads and writes properly); false when either tool is missing or fails.
bool speech_fixture(const fs::path& dir, const fs::path& out) {
  const fs::path spoken = dir / "espeak.wav";
  const std::string text =
      "We should ship the new release on Thursday after the review, then send the notes to the whole team "
      "and book a short meeting for the next steps. Who takes the release notes, and who talks to support?";
  return std::system(("espeak-ng -w " + spoken.string() + " \"" + text + "\" && sox " + spoken.string() +
                      " -r 16000 -c 1 -b 16 " + out.string())
                         .c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int settle = 30, span = 60;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--settle" && i + 1 < argc) {
      settle = std::atoi(argv[++i]);
    } else if (arg == "--span" && i + 1 < argc) {
      span = std::atoi(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string s; std::getline(list, s, ',');) only.insert(s);
    } else {
      std::fprintf(stderr, "usage: vory_at_rest_bench [--settle S] [--span S] [--only state,...]\n");
      return 2;
    }
  }
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display: run under xvfb-run -a -s \"-screen 0 1920x1080x24\"\n");
    return 2;
  }
  const pid_t wm = fork();
  if (wm == 0) {
    ::execlp("openbox", "openbox", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(1s);

  char tmpl[] = "/tmp/vory-at-rest-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path wav = root / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 600.0, true);
  const fs::path speech = root / "speech.wav";
  const bool want_speech = only.empty() || only.count("recording-speech");
  const bool have_speech = want_speech && speech_fixture(root, speech);

  std::vector<Row> rows;
  auto run = [&](const std::string& state, const fs::path& home, bool signed_in, const EnvOverrides& audio,
                 auto&& prepare) {
    if (!only.empty() && !only.count(state)) return;
    vory::core::test::StandInBackend backend;
    if (state == "card") {
      const Json events = Json::array({{{"id", "ev-zoom"},
                                        {"title", "Planning"},
                                        {"start", iso_in(10min)},
                                        {"end", iso_in(40min)},
                                        {"conference_url", "https://zoom.us/j/123456789"}}});
      backend.set_calendar(Json{{"events", events}, {"connected", true}}.dump());
    }
    Child child = start(home, signed_in ? "tok" : "", backend.url(), backend.server.ws_url() + "/stream", audio);
    Driver driver(child);
    if (signed_in && !driver.wait_signed_in_and_streaming()) {
      std::fprintf(stderr, "%s: the program did not sign in\n%s\n", state.c_str(), child.err().c_str());
      std::exit(1);
    }
    const int program = find_program(child.pid());
    if (program < 0) {
      std::fprintf(stderr, "%s: the program's process was not found\n", state.c_str());
      std::exit(1);
    }
    prepare(driver);
    drain(child, std::chrono::seconds(settle));
    std::string note;
    const Json snap = driver.ask("snapshot")["ok"];
    if (state == "card")
      note = snap["card"].is_object() ? " (card " + snap["card"].value("id", "?") + ")" : " (NO CARD)";
    if (state.starts_with("recording")) note = snap["recording"].value("active", false) ? " (recording)" : "";
    const bool page_work =
        std::getenv("VORY_PAGE_WORK_COUNT") && std::string_view(std::getenv("VORY_PAGE_WORK_COUNT")) == "1";
    if (page_work) driver.ask("kv_set", {{"key", "ui.debug_page_work_mark"}, {"value", "1"}});
    const std::size_t requests_before = backend.server.request_count();
    const std::int64_t span_start_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Row row = watch(state + note, child, program, std::chrono::seconds(span));
    {
      // What reached the backend over the span: a loop of the program that polls it shows here.
      const std::vector<vory::testing::HttpRequest> all = backend.server.requests();
      std::map<std::string, std::vector<double>> seen;
      for (std::size_t i = requests_before; i < all.size(); ++i)
        seen[all[i].method + " " + all[i].path].push_back(static_cast<double>(all[i].at_ms - span_start_ms) / 1000.0);
      if (!seen.empty()) row.detail += "    requests to the backend (seconds into the span):\n";
      for (const auto& [what, at] : seen) {
        std::string times;
        for (double t : at) times += fmt::format(" {:.1f}", t);
        row.detail += fmt::format("      {:<44}{}\n", what, times);
      }
    }
    if (page_work) {
      // What each page did on its own over the span, as it counted it.
      driver.ask("kv_set", {{"key", "ui.debug_page_work_report"}, {"value", "1"}});
      drain(child, 2s);
      std::ifstream log(home / "data" / vory::platform::kApplicationIdentifier / "logs" / "Vory.log");
      std::set<std::string> told;
      for (std::string line; std::getline(log, line);)
        if (auto at = line.find("page work "); at != std::string::npos) told.insert(line.substr(at));
      for (const std::string& line : told) row.detail += "    " + line + "\n";
    }
    rows.push_back(row);
    std::printf("%-28s %6lld ticks/min  %7.1f switches/s  PSS %6.1f MiB  vory RSS %6.1f MiB  load %s -> %s\n%s",
                row.state.c_str(), row.ticks, row.switches_per_s, row.pss, row.main_rss, row.load_before.c_str(),
                row.load_after.c_str(), row.detail.c_str());
    std::fflush(stdout);
    child.finish(30s);
  };

  // An onboarded user whose release notes of this version are still unseen: the first start shows them.
  const fs::path out_home = root / "signed-out";
  {
    vory::core::test::StandInBackend backend;
    Child child = start(out_home, "", backend.url(), backend.server.ws_url() + "/stream", {});
    Driver driver(child);
    driver.ask("kv_set", {{"key", "ui.onboarded"}, {"value", "1"}});
    // Without the release notes' own run, they are seen already: every other state starts with none.
    if (!only.empty() && !only.count("release-notes"))
      driver.ask("kv_set", {{"key", "ui.whats_new_seen"}, {"value", driver.ask("snapshot")["ok"]["version"]}});
    child.finish(30s);
  }
  const EnvOverrides tone{{"VORY_AUDIO_FIXTURE", wav.string()}};
  auto record = [](Driver& d) { d.ask("start_recording", {{"title", "Bench"}}); };
  run("release-notes", out_home, false, tone, [](Driver&) {});
  // Seen now: the next start shows nothing.
  run("signed-out", out_home, false, tone, [](Driver&) {});
  run("signed-in", out_home, true, tone, [](Driver&) {});
  run("card", out_home, true, tone, [](Driver&) {});
  run("recording", out_home, true, tone, record);
  if (have_speech) {
    run("recording-speech", out_home, true,
        {{"VORY_AUDIO_FIXTURE", speech.string() + "," + speech.string()}, {"VORY_AUDIO_FIXTURE_LOOP", "1"}}, record);
  } else if (want_speech) {
    std::fprintf(stderr, "recording-speech: skipped, espeak-ng or sox did not make the speech\n");
  }

  std::printf("\n%-28s %10s %12s %10s %10s  %s\n", "state", "ticks/min", "switches/s", "PSS MiB", "vory RSS",
              "load before -> after");
  for (const Row& r : rows)
    std::printf("%-28s %10lld %12.1f %10.1f %10.1f  %s -> %s\n", r.state.c_str(), r.ticks, r.switches_per_s, r.pss,
                r.main_rss, r.load_before.c_str(), r.load_after.c_str());
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
