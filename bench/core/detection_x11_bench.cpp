// Meeting detection's whole pass over the real layers: 40 titled windows on an X server (the bench makes
// them itself) with a meeting app on the microphone, and, with none on it, the pass beside one run of
// `pactl list short source-outputs`, which asks the sound server the same question. Without a display or
// a sound server the benchmark that needs it says so and is skipped.
//
//   core/vory-core/tests/start-pulse && xvfb-run -a build/default/bench/core/vory_detection_x11_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "meetings/detect.h"
#include "vory/platform/fake_audio_sessions.h"

// Last: Xlib's macros (Status, Bool, None) would otherwise rewrite the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace vory::core {
namespace {

constexpr std::int64_t kNow = 1'773'050'400'000;

// 40 mapped top-level windows of this process, 39 editors and one "Zoom Meeting", kept while the
// benchmark runs.
class FortyWindows {
 public:
  FortyWindows() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    for (int i = 0; i < 40; ++i) {
      const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), i * 10, i * 10, 200, 100, 0, 0, 0);
      const std::string title = i == 20 ? std::string("Zoom Meeting") : fmt::format("file{}.cpp - editor", i);
      XChangeProperty(display_, w, net_wm_name, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
      XStoreName(display_, w, title.c_str());
      XChangeProperty(display_, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
      XMapWindow(display_, w);
      windows_.push_back(w);
    }
    XSync(display_, False);
  }
  ~FortyWindows() {
    if (!display_) return;
    for (Window w : windows_) XDestroyWindow(display_, w);
    XCloseDisplay(display_);
  }
  FortyWindows(const FortyWindows&) = delete;
  FortyWindows& operator=(const FortyWindows&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
  std::vector<Window> windows_;
};

// A meeting app holds the microphone (scripted), so the pass lists the windows of the X server.
void BM_DetectionPassFortyWindowsX11(benchmark::State& state) {
  FortyWindows windows;
  if (!windows.ok()) {
    state.SkipWithError("no X display (run under xvfb-run)");
    return;
  }
  auto audio = std::make_shared<platform::FakeAudioSessions>();
  audio->set({{static_cast<std::uint32_t>(getpid()) + 1, "Zoom.exe"}});
  std::shared_ptr<platform::WindowList> list = platform::make_x11_window_list();
  std::optional<DetectedMeeting> last;
  for (auto _ : state) {
    last = detect_meeting(*audio, *list, {}, kNow, std::nullopt, std::nullopt, 0);
    benchmark::DoNotOptimize(last);
  }
  if (!last || last->sources != std::vector<std::string>{"audio", "window"}) {
    state.SkipWithError("the pass did not find the meeting window");
  }
}
BENCHMARK(BM_DetectionPassFortyWindowsX11)->Unit(benchmark::kMillisecond)->UseRealTime();

bool sound_server_up() { return std::system("pactl info >/dev/null 2>&1") == 0; }

// No meeting app on the microphone: the pass asks the sound server and stops there.
void BM_DetectionPassNoMeetingPulse(benchmark::State& state) {
  if (!sound_server_up()) {
    state.SkipWithError("no sound server (run core/vory-core/tests/start-pulse)");
    return;
  }
  FortyWindows windows;
  std::shared_ptr<platform::AudioSessions> audio = platform::make_pulse_audio_sessions();
  std::shared_ptr<platform::WindowList> list = platform::make_x11_window_list();
  for (auto _ : state) {
    auto d = detect_meeting(*audio, *list, {}, kNow, std::nullopt, std::nullopt, 0);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DetectionPassNoMeetingPulse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same question asked by the sound server's own tool, started and waited for.
void BM_PactlListShortSourceOutputs(benchmark::State& state) {
  if (!sound_server_up()) {
    state.SkipWithError("no sound server (run core/vory-core/tests/start-pulse)");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "pactl";
  char arg1[] = "list";
  char arg2[] = "short";
  char arg3[] = "source-outputs";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("pactl could not be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PactlListShortSourceOutputs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vory::core
