// The layers meeting detection and the silence watchdog read, against real servers: the window list on
// an X server (run under xvfb-run), the capture sessions on PulseAudio (started by start-pulse), and
// presence on a private D-Bus session with a ScreenSaver stand-in served by this test.

// gtest first: Xlib defines macros (None, Bool) that its headers would trip over.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vory/base/thread.h"
#include "vory/platform/audio_sessions.h"
#include "vory/platform/presence.h"
#include "vory/platform/window_list.h"
#include "vory/testing/eventually.h"

namespace vory::platform {
namespace {

class XClient {
 public:
  explicit XClient(const char* display = nullptr) : d_(XOpenDisplay(display)) {}
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }

  Window window(const char* net_name, const char* wm_name, bool map) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 50, 50, 0, 0, 0);
    if (net_name) {
      XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(net_name),
                      static_cast<int>(std::strlen(net_name)));
    }
    if (wm_name) XStoreName(d_, w, wm_name);
    if (map) XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  void set_types(Window w, const std::vector<const char*>& names) {
    std::vector<long> atoms;
    for (const char* n : names) atoms.push_back(static_cast<long>(XInternAtom(d_, n, False)));
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    XSync(d_, False);
  }
  void set_string(Window w, Atom name, Atom type, const std::string& value) {
    XChangeProperty(d_, w, name, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
    XSync(d_, False);
  }
  void set_pid(Window w, long pid) {
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(d_, False);
  }
  void set_iconic(Window w) {
    const long state[2] = {IconicState, None};
    const Atom wm_state = XInternAtom(d_, "WM_STATE", False);
    XChangeProperty(d_, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// DISPLAY for the window list while it lives (the list connects to the display DISPLAY names).
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& name) {
    const char* old = std::getenv("DISPLAY");
    if (old) saved_ = old;
    setenv("DISPLAY", name.c_str(), 1);
  }
  ~ScopedDisplay() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  std::optional<std::string> saved_;
};

// An X server of the test's own, on a free display, for what the shared one cannot show: a server
// that goes away, or one without an extension.
class OwnXServer {
 public:
  explicit OwnXServer(std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen",
                                       "0",    "320x240x24"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char ch = 0;
    while (pid_ > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnXServer() { stop(); }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;

  const std::string& name() const { return name_; }  // empty when it did not start
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

std::vector<std::string> titles_of(const std::vector<TitledWindow>& windows) {
  std::vector<std::string> out;
  for (const TitledWindow& w : windows) out.push_back(w.title);
  return out;
}

TEST(WindowsX11, ListsTitledShownWindowsFrontFirst) {
  XClient x;
  if (!x.get()) GTEST_SKIP() << "no X display";
  x.window("Zoom Meeting", nullptr, true);
  x.window(nullptr, "Plain WM_NAME \xe9t\xe9", true);  // Latin-1 WM_NAME
  x.set_string(x.window(nullptr, nullptr, true), XA_WM_NAME, XInternAtom(x.get(), "COMPOUND_TEXT", False),
               "Compound caf\xe9");  // compound text that stays in Latin-1
  x.window("Withdrawn", nullptr, false);
  x.set_iconic(x.window("Iconic", nullptr, false));
  x.window(nullptr, nullptr, true);  // no title

  auto list = make_x11_window_list();
  const std::vector<TitledWindow> got = list->titled_windows();
  std::vector<std::string> titles;
  for (const TitledWindow& w : got) titles.push_back(w.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Iconic", "Compound caf\u00e9", "Plain WM_NAME \u00e9t\u00e9", "Zoom Meeting"}));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  for (const TitledWindow& w : got) {
    EXPECT_EQ(w.pid, static_cast<std::uint32_t>(getpid())) << "the X-Resource client id names our process";
    EXPECT_EQ(w.process, self);
  }
}

TEST(WindowsX11, EachWindowCarriesItsEwmhType) {
  XClient x;
  if (!x.get()) GTEST_SKIP() << "no X display";
  const std::vector<std::pair<std::vector<const char*>, WindowType>> cases = {
      {{}, WindowType::normal},
      {{"_NET_WM_WINDOW_TYPE_DOCK"}, WindowType::dock},
      {{"_NET_WM_WINDOW_TYPE_DESKTOP"}, WindowType::desktop},
      {{"_NET_WM_WINDOW_TYPE_NOTIFICATION"}, WindowType::notification},
      {{"_NET_WM_WINDOW_TYPE_TOOLTIP"}, WindowType::tooltip},
      {{"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"}, WindowType::dropdown_menu},
      {{"_VORY_TEST_TYPE_UNKNOWN", "_NET_WM_WINDOW_TYPE_MENU"}, WindowType::menu},
      {{"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DOCK"}, WindowType::normal},
      {{"_VORY_TEST_TYPE_UNKNOWN"}, WindowType::normal},
  };
  std::map<std::string, WindowType> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string title = "typed " + std::to_string(i);
    const Window w = x.window(title.c_str(), nullptr, true);
    if (!cases[i].first.empty()) x.set_types(w, cases[i].first);
    want[title] = cases[i].second;
  }
  std::map<std::string, WindowType> got;
  for (const TitledWindow& w : make_x11_window_list()->titled_windows()) {
    if (want.contains(w.title)) got[w.title] = w.type;
  }
  EXPECT_EQ(got, want);
}

// A reparenting window manager that keeps _NET_CLIENT_LIST but no stacking list: the root's children are its
// untitled frames, so the clients are found through the manager's list, as the capture list finds them.
TEST(WindowsX11, TheClientListServesWhereNoStackingListIsKept) {
  XClient x;
  if (!x.get()) GTEST_SKIP() << "no X display";
  Display* d = x.get();
  const Window frame = x.window(nullptr, nullptr, true);
  const Window client = x.window("Zoom Meeting - Ana is sharing", nullptr, false);
  XReparentWindow(d, client, frame, 0, 0);
  XMapWindow(d, client);
  const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const long id = static_cast<long>(client);
  XChangeProperty(d, DefaultRootWindow(d), client_list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XSync(d, False);
  std::vector<std::string> titles;
  for (const TitledWindow& w : make_x11_window_list()->titled_windows()) titles.push_back(w.title);
  XDeleteProperty(d, DefaultRootWindow(d), client_list);
  XSync(d, False);
  EXPECT_EQ(titles, std::vector<std::string>{"Zoom Meeting - Ana is sharing"});
}

TEST(WindowsX11, WindowsDestroyedWhileListedAreSkipped) {
  XClient x;
  if (!x.get()) GTEST_SKIP() << "no X display";
  std::atomic<bool> stop{false};
  std::jthread churn = spawn_named("churn", [&] {
    XClient c;
    while (!stop) {
      Window w = c.window("Churn", nullptr, true);
      XDestroyWindow(c.get(), w);
      XSync(c.get(), False);
    }
  });
  auto list = make_x11_window_list();
  for (int i = 0; i < 1000; ++i) {
    for (const TitledWindow& w : list->titled_windows()) ASSERT_FALSE(w.title.empty());
  }
  stop = true;
  churn.join();
}

TEST(WindowsX11, NoDisplayFindsNothing) {
  ScopedDisplay display(":987");
  EXPECT_TRUE(make_x11_window_list()->titled_windows().empty());
}

// The list keeps its connection between passes; when the server goes it finds nothing (and the process
// lives on), and it connects again at a later pass.
TEST(WindowsX11, ALostServerFindsNothingAndALaterOneIsFound) {
  auto list = make_x11_window_list();
  {
    OwnXServer first;
    if (first.name().empty()) GTEST_SKIP() << "no Xvfb";
    ScopedDisplay display(first.name());
    {
      XClient x(first.name().c_str());
      ASSERT_TRUE(x.get());
      x.window("Before", nullptr, true);
      EXPECT_EQ(titles_of(list->titled_windows()), std::vector<std::string>{"Before"});
    }
    first.stop();
    EXPECT_TRUE(list->titled_windows().empty());
    EXPECT_TRUE(list->titled_windows().empty());
  }
  OwnXServer second;
  ASSERT_FALSE(second.name().empty());
  ScopedDisplay display(second.name());
  XClient x(second.name().c_str());
  ASSERT_TRUE(x.get());
  x.window("After", nullptr, true);
  EXPECT_EQ(titles_of(list->titled_windows()), std::vector<std::string>{"After"});
}

// Without X-Resource the server cannot say whose a window is; the window's own _NET_WM_PID is believed
// only when WM_CLIENT_MACHINE names this host, as a pid from another machine names some other process here.
TEST(WindowsX11, WithoutXResourceThePidOfAWindowOfThisHostIsTaken) {
  OwnXServer server({"-extension", "X-Resource"});
  if (server.name().empty()) GTEST_SKIP() << "no Xvfb";
  ScopedDisplay display(server.name());
  XClient x(server.name().c_str());
  ASSERT_TRUE(x.get());
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const auto self = static_cast<std::uint32_t>(getpid());
  struct Case {
    const char* title;
    std::optional<std::string> machine;
    bool has_pid;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"here", std::string(host), true, self},
      {"elsewhere", std::string("vory-test-other-host"), true, 0},
      {"here without a pid", std::string(host), false, 0},
      {"no machine", std::nullopt, true, 0},
  };
  for (const Case& k : cases) {
    const Window w = x.window(k.title, nullptr, true);
    if (k.machine) x.set_string(w, XA_WM_CLIENT_MACHINE, XA_STRING, *k.machine);
    if (k.has_pid) x.set_pid(w, static_cast<long>(self));
  }
  std::map<std::string, std::uint32_t> got;
  std::map<std::string, std::uint32_t> want;
  for (const Case& k : cases) want[k.title] = k.want;
  for (const TitledWindow& w : make_x11_window_list()->titled_windows()) {
    got[w.title] = w.pid;
    if (w.pid == self) {
      EXPECT_EQ(w.process, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    }
  }
  EXPECT_EQ(got, want);
}

bool start_pulse() { return std::system(VORY_START_PULSE " >/dev/null 2>&1") == 0; }

TEST(AudioSessionsPulse, AnUncorkedRecorderOfTheDefaultSourceIsFound) {
  if (!start_pulse()) GTEST_SKIP() << "no PulseAudio server";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vory-pulse-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path zoom = dir / "Zoom.exe";
  std::filesystem::copy_file("/usr/bin/parecord", zoom, std::filesystem::copy_options::overwrite_existing);

  auto sessions = make_pulse_audio_sessions();
  const pid_t child = fork();
  if (child == 0) {
    const std::string out = (dir / "recorded.raw").string();
    execl(zoom.c_str(), "Zoom.exe", "--record", "--raw", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Each look asks the PulseAudio server, so it looks every 50 ms, for up to 5 s.
  auto listed = [&](bool as_zoom) {
    for (const AudioSession& s : sessions->active_capture_sessions()) {
      if (s.pid == static_cast<std::uint32_t>(child) && (!as_zoom || s.process == "Zoom.exe")) return true;
    }
    return false;
  };
  const bool found =
      testing::eventually([&] { return listed(true); }, std::chrono::seconds(5), std::chrono::milliseconds(50));
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(found);
  EXPECT_TRUE(
      testing::eventually([&] { return !listed(false); }, std::chrono::seconds(5), std::chrono::milliseconds(50)));
  std::filesystem::remove_all(dir);
}

// A meeting app may record from a microphone picked in the app rather than the default one; a recorder
// of what a sink plays is no call.
TEST(AudioSessionsPulse, ARecorderOfAnyMicrophoneIsFoundAndOneOfAMonitorIsNot) {
  if (!start_pulse()) GTEST_SKIP() << "no PulseAudio server";
  const std::string loaded = [] {
    std::string out;
    FILE* p = popen(
        "pactl load-module module-remap-source master=vory_test_sink.monitor "
        "source_name=vory_test_headset 2>/dev/null",
        "r");
    if (p == nullptr) return out;
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  }();
  ASSERT_FALSE(loaded.empty()) << "the second microphone could not be made";
  auto sessions = make_pulse_audio_sessions();
  auto record = [](const char* device) {
    const pid_t child = fork();
    if (child == 0) {
      execlp("parecord", "parecord", "--raw", "--device", device, "/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    return child;
  };
  auto listed = [&](pid_t pid) {
    for (const AudioSession& s : sessions->active_capture_sessions()) {
      if (s.pid == static_cast<std::uint32_t>(pid)) return true;
    }
    return false;
  };
  // Whether the server has a stream of the process, asked of the server itself.
  auto has_stream = [](pid_t pid) {
    const std::string cmd =
        "pactl list source-outputs | grep -q 'application.process.id = \"" + std::to_string(pid) + "\"'";
    return std::system(cmd.c_str()) == 0;
  };
  const pid_t headset = record("vory_test_headset");
  const pid_t monitor = record("vory_test_sink.monitor");
  EXPECT_TRUE(
      testing::eventually([&] { return listed(headset); }, std::chrono::seconds(5), std::chrono::milliseconds(50)));
  // The monitor's recorder has its stream, and it is left out.
  EXPECT_TRUE(
      testing::eventually([&] { return has_stream(monitor); }, std::chrono::seconds(5), std::chrono::milliseconds(50)));
  EXPECT_FALSE(listed(monitor));
  for (pid_t p : {headset, monitor}) {
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  std::system(("pactl unload-module " + loaded).c_str());
}

TEST(AudioSessionsPulse, NoServerFindsNothing) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/vory-no-pulse", 1);
  EXPECT_TRUE(make_pulse_audio_sessions()->active_capture_sessions().empty());
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

// A ScreenSaver stand-in on the session bus, answering GetActive from a flag (or never, when asked to
// stall), served by a thread of its own.
class ScreenSaverStandIn {
 public:
  explicit ScreenSaverStandIn(bool active, bool stall) : active_(active), stall_(stall) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = spawn_named("screensaver-stand-in", [this] {
      g_main_context_push_thread_default(ctx_);
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (bus_) {
        static const char* kXml =
            "<node><interface name='org.freedesktop.ScreenSaver'><method name='GetActive'>"
            "<arg type='b' direction='out'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&ScreenSaverStandIn::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/ScreenSaver", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      g_clear_error(&error);
      ready_ = true;
      g_main_loop_run(loop_);
      if (bus_) g_object_unref(bus_);
      g_main_context_pop_thread_default(ctx_);
    });
    EXPECT_TRUE(
        testing::eventually([this] { return ready_.load(); }, testing::kEventuallyBound, std::chrono::milliseconds(5)));
  }
  ~ScreenSaverStandIn() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool on_bus() const { return bus_ != nullptr; }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<ScreenSaverStandIn*>(self);
    if (s->stall_) {
      s->stalled_ = invocation;  // never answered while the test runs
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", s->active_ ? TRUE : FALSE));
  }

  bool active_;
  bool stall_;
  GDBusMethodInvocation* stalled_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> ready_{false};
  std::jthread thread_;
};

// An environment variable set for one scope and put back as it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without a session bus in the environment the probe asks nobody, every few seconds for the life of the
// program: it must not start a bus of its own (D-Bus autolaunch forks dbus-launch on every try).
TEST(PresenceLinux, NoSessionBusIsNotLaunched) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vory-no-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "run");
  const std::filesystem::path marker = dir / "launched";
  const std::filesystem::path launcher = dir / "dbus-launch";
  {
    std::FILE* f = std::fopen(launcher.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\ntouch '%s'\nexit 1\n", marker.c_str());
    std::fclose(f);
  }
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  const std::string path = dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  {
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vory-no-system-bus");
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
    ScopedEnv search("PATH", path.c_str());
    EXPECT_EQ(session_lock_state(), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the probe launched a session bus";
  std::filesystem::remove_all(dir);
}

long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long n = 0;
    io >> n;
    if (key == "rchar:") return n;
  }
  return -1;
}

// Detection asks every few seconds all day. With no server anywhere the client library would still read
// its configuration and set up a shared pool on every query only to fail; counted here by the bytes the
// process reads. Once the user's server socket is there, a query asks again.
TEST(AudioSessionsPulse, WithNoServerToFindAQueryReadsNothingAndASocketMakesItAsk) {
  for (const char* system : {"/run/pulse/native", "/var/run/pulse/native"})
    if (std::filesystem::is_socket(system)) GTEST_SKIP() << "a system-wide server runs here";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vory-pulse-none-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "run" / "pulse");
  std::filesystem::create_directories(dir / "home");
  ScopedEnv server("PULSE_SERVER", nullptr);
  ScopedEnv runtime_path("PULSE_RUNTIME_PATH", nullptr);
  ScopedEnv client_config("PULSE_CLIENTCONFIG", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str());
  // A client configuration of the user's that names no server, 2 KB of comments.
  std::filesystem::create_directories(dir / "home" / ".config" / "pulse");
  {
    std::ofstream conf(dir / "home" / ".config" / "pulse" / "client.conf");
    for (int i = 0; i < 40; ++i) conf << "; default-server = (left as it is, line " << i << " of 40)\n";
  }
  auto sessions = make_pulse_audio_sessions();
  EXPECT_TRUE(sessions->active_capture_sessions().empty());
  const long long before = bytes_read_so_far();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sessions->active_capture_sessions().empty());
  // The count's own read of /proc/self/io is most of what is left.
  EXPECT_LT(bytes_read_so_far() - before, 1000) << "queries with no server read the client configuration";

  // A socket with nobody listening: the query tries, and finds nothing.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "run" / "pulse" / "native").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const long long asked = bytes_read_so_far();
  EXPECT_TRUE(sessions->active_capture_sessions().empty());
  EXPECT_GT(bytes_read_so_far() - asked, 1000) << "with a socket there the query did not ask";
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// Counts the calls of GetActive that go over the session bus, as dbus-monitor sees them.
class GetActiveCounter {
 public:
  GetActiveCounter() : log_(std::filesystem::temp_directory_path() / ("vory-monitor-" + std::to_string(getpid()))) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      execlp("dbus-monitor", "dbus-monitor", "--session", "type='method_call',member='GetActive'",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // It tells its own name's loss once it monitors.
    monitoring_ = testing::eventually([this] { return text().find("NameLost") != std::string::npos; },
                                      testing::kEventuallyBound, std::chrono::milliseconds(5));
  }
  ~GetActiveCounter() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(log_);
  }
  bool monitoring() const { return monitoring_; }
  int count() const {
    const std::string t = text();
    int n = 0;
    for (std::size_t at = t.find("member=GetActive"); at != std::string::npos; at = t.find("member=GetActive", at + 1))
      ++n;
    return n;
  }

 private:
  std::string text() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool monitoring_ = false;
};

// One GetActive of the test's own, to a name nobody holds: it marks the end of what came before it,
// since the monitor sees the calls in the bus's order.
void ask_get_active_once() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "GetActive", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
}

// The day log asks the lock state every 5 s all day. With no screen saver on the session bus nobody is
// asked (each call only heard that the name has no owner); while someone holds the name it is asked at
// every probe, and once the name is let go no longer. The holder here is a connection of its own with no
// screen saver behind the name, so the probes find no answer either way.
TEST(PresenceLinux, NoScreenSaverOnTheBusIsNotAskedEachProbe) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no private D-Bus session";
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vory-no-system-bus");
  GetActiveCounter calls;
  ASSERT_TRUE(calls.monitoring()) << "dbus-monitor did not start";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(session_lock_state(), std::nullopt);
  ask_get_active_once();
  ASSERT_TRUE(
      testing::eventually([&] { return calls.count() >= 1; }, testing::kEventuallyBound, std::chrono::milliseconds(5)));
  EXPECT_EQ(calls.count(), 1) << "probes asked a screen saver that is not on the bus";

  GDBusConnection* holder = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(holder, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      holder, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  // Held: the probes ask it again (the notice of the new owner may come a moment after).
  EXPECT_TRUE(testing::eventually(
      [&] {
        (void)session_lock_state();
        return calls.count() >= 2;
      },
      testing::kEventuallyBound, std::chrono::milliseconds(5)));
  g_dbus_connection_close_sync(holder, nullptr, nullptr);
  g_object_unref(holder);
  // Let go: once the notice is in, probes ask nobody.
  EXPECT_TRUE(testing::eventually(
      [&] {
        const int before = calls.count();
        (void)session_lock_state();
        ask_get_active_once();
        return testing::eventually([&] { return calls.count() >= before + 1; }, testing::kEventuallyBound,
                                   std::chrono::milliseconds(5)) &&
               calls.count() == before + 1;
      },
      testing::kEventuallyBound, std::chrono::milliseconds(5)));
}

TEST(PresenceLinux, LockStateFromTheScreenSaverAndIdleFromX) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no private D-Bus session";
  // No system bus here: logind cannot answer, so the ScreenSaver decides.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vory-no-system-bus", 1);
  auto presence = make_linux_presence();
  const std::uint64_t now = 1'800'000'000'000;
  {
    ScreenSaverStandIn saver(false, false);
    ASSERT_TRUE(saver.on_bus());
    const Presence p = presence->probe(now);
    EXPECT_FALSE(p.locked);
    ASSERT_TRUE(p.last_input_ms.has_value());
    EXPECT_LE(*p.last_input_ms, now);
    EXPECT_GT(*p.last_input_ms, now - 3'600'000) << "a fresh X server has been idle a short while";
  }
  {
    ScreenSaverStandIn saver(true, false);
    EXPECT_TRUE(presence->probe(now).locked);
  }
  {
    ScreenSaverStandIn saver(false, true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(presence->probe(now).locked) << "no answer within a second counts as locked";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  EXPECT_TRUE(presence->probe(now).locked) << "nobody answers at all";
}

}  // namespace
}  // namespace vory::platform
