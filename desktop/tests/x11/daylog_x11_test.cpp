// The day-log builder on a real X server with an EWMH window manager (openbox): the program's own
// layers find the window in front, its process and title, capture it and read it with Tesseract. The
// builder's cycles run on simulated time, five seconds apart, while the real windows stay in front.
// DaylogX11Restart runs on a server of its own, which it kills and starts again under the same name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/daylog_service.h"
#include "daylog/daylog.h"
#include "frontmost.h"
#include "layers.h"
#include "spawn_support.h"
#include "vory/testing/eventually.h"
#include "vory/testing/temp_dir.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;
using vory::testing::TempDir;

using vory::desktop::test::spawn;
using vory::desktop::test::stop;

bool window_manager_up() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  const bool up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                                     &data) == Success &&
                  n == 1;
  if (data) XFree(data);
  XCloseDisplay(d);
  return up;
}

// A test window run as a program of the given name, in front once it is mapped.
class TestWindow {
 public:
  TestWindow(const fs::path& dir, const std::string& program, const std::string& title,
             const std::vector<std::string>& image = {}) {
    const fs::path exe = dir / program;
    fs::copy_file(VORY_TEST_WINDOW, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{exe.string(), title};
    args.insert(args.end(), image.begin(), image.end());
    pid_ = spawn(args, p[1]);
    ::close(p[1]);
    char buf[8] = {};
    (void)::read(p[0], buf, sizeof buf - 1);  // "ready" once mapped
    ::close(p[0]);
    // Openbox gives a newly mapped window the focus; wait until it is the active one.
    EXPECT_TRUE(vory::testing::eventually([&] {
      auto app = input::frontmost_app(false);
      return app && app->pid && *app->pid == static_cast<std::uint32_t>(pid_);
    })) << program;
  }
  ~TestWindow() { stop(pid_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class DaylogX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
    input::input_layers_install(input::x11_input_layers());
    wm_ = spawn({"/usr/bin/openbox"});
    ASSERT_GT(wm_, 0);
    ASSERT_TRUE(vory::testing::eventually([] { return window_manager_up(); }));
  }
  static void TearDownTestSuite() { stop(wm_); }

  void SetUp() override {
    core::DaylogBuilderLayers l = system_daylog_layers();
    l.settings = [this] { return std::pair<bool, std::vector<std::string>>{enabled_, {}}; };
    builder_ = std::make_unique<core::DaylogBuilder>(dir_.path(), std::move(l), static_cast<std::uint32_t>(getpid()));
    now_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  }
  void run(int cycles) {
    for (int i = 0; i < cycles; ++i) {
      now_ += 5000;
      builder_->cycle(now_);
    }
  }
  void turn_off() {
    enabled_ = false;
    run(1);
  }
  std::string day_text() {
    std::ifstream in(dir_ / "daylog" / (core::daylog_local_day(now_) + ".md"), std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
  }

  static inline pid_t wm_ = -1;
  TempDir dir_;
  TempDir bin_;
  bool enabled_ = true;
  std::int64_t now_ = 0;
  std::unique_ptr<core::DaylogBuilder> builder_;
};

// A window picture of 900x400 in BGRA that shows an invoice with its numbers.
fs::path invoice_image(const fs::path& dir) {
  const fs::path image = dir / "invoice.bgra";
  const std::string make_image =
      "convert -size 900x400 xc:white -fill black -pointsize 40 -annotate +40+80 INVOICE "
      "-annotate +40+160 'Invoice No: INV-48213' -annotate +40+240 'PO# 4500123' "
      "-depth 8 bgra:" +
      image.string();
  EXPECT_EQ(std::system(make_image.c_str()), 0);
  return image;
}

TEST_F(DaylogX11, ABrowserWindowInFrontForSeventySecondsWithOcr) {
  const fs::path image = invoice_image(bin_.path());
  TestWindow w(bin_.path(), "chrome", "(12) Feed | Site - Google Chrome", {image.string(), "900", "400"});
  run(14);
  turn_off();
  const std::string text = day_text();
  const std::size_t at = text.find(" (1 min) Site \u2014 \"Feed\" (");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string detail = text.substr(at);
  // Read by Tesseract from the captured window.
  EXPECT_NE(detail.find("(invoice, "), std::string::npos) << text;
  EXPECT_NE(detail.find("4500123"), std::string::npos) << text;
  EXPECT_TRUE(fs::directory_iterator(dir_ / "daylog") != fs::directory_iterator());
  for (const auto& e : fs::directory_iterator(dir_ / "daylog"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".ocr-")) << e.path();
}

TEST_F(DaylogX11, PrivateAndOwnWindowsAddNothing) {
  {
    TestWindow w(bin_.path(), "chrome", "New Incognito Tab - Google Chrome");
    run(14);
  }
  {
    TestWindow w(bin_.path(), "keepassxc", "Passwords.kdbx - KeePassXC");
    run(14);
  }
  {
    // A window of this very process.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
    XStoreName(d, win, "Vory strip");
    const long pid = getpid();
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapRaised(d, win);
    XSync(d, False);
    EXPECT_TRUE(vory::testing::eventually([&] {
      auto app = input::frontmost_app(false);
      return app && app->pid && *app->pid == static_cast<std::uint32_t>(getpid());
    }));
    run(14);
    XCloseDisplay(d);
  }
  turn_off();
  EXPECT_EQ(day_text(), "") << day_text();
}

// An Xvfb of this test's own with openbox on it.
class OwnServer {
 public:
  ~OwnServer() { kill(); }
  // Starts the server on a free display, or on `display` again; true once it takes connections.
  bool start(std::optional<int> display = std::nullopt) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args{"/usr/bin/Xvfb"};
    if (display) args.push_back(":" + std::to_string(*display));
    for (const char* a : {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"})
      args.emplace_back(a);
    server_ = spawn(args, p[1]);
    // The server writes its display number once it is ready, or closes the pipe when it fails.
    const std::string number = line_until(p, "");
    if (server_ <= 0 || number.empty()) return false;
    display_ = std::stoi(number);
    setenv("DISPLAY", name().c_str(), 1);
    // Openbox runs its start-up command once it manages windows; a window mapped before that may be
    // left unmanaged.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    wm_ = spawn({"/usr/bin/openbox", "--startup", "/bin/echo ready"}, p[1]);
    return wm_ > 0 && line_until(p, "ready") == "ready";
  }
  // The server dies as in a crash; openbox goes with it.
  void kill() {
    stop(server_);
    stop(wm_);
    server_ = wm_ = -1;
  }
  int display() const { return display_; }
  std::string name() const { return ":" + std::to_string(display_); }

 private:
  // The first line the child writes to the pipe, or the first that is `want` when that is not empty;
  // empty when the pipe closes first. Both ends are closed after.
  static std::string line_until(int p[2], std::string_view want) {
    ::close(p[1]);
    std::string line;
    char c = 0;
    while (::read(p[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else if (want.empty() || line == want) {
        break;
      } else {
        line.clear();
      }
    }
    ::close(p[0]);
    return line;
  }

  pid_t server_ = -1;
  pid_t wm_ = -1;
  int display_ = -1;
};

TEST(DaylogX11Restart, TheBuilderOutlivesItsServerAndUsesTheNextOneOnTheSameDisplay) {
  // As the program does: a write to a server that is gone fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  setenv("TZ", "UTC0", 1);
  tzset();
  OwnServer x;
  ASSERT_TRUE(x.start());
  input::input_layers_install(input::x11_input_layers());
  TempDir dir, bin;
  bool enabled = true;
  core::DaylogBuilderLayers layers = system_daylog_layers();  // copies share the builder's connections
  layers.settings = [&] { return std::pair<bool, std::vector<std::string>>{enabled, {}}; };
  core::DaylogBuilder builder(dir.path(), layers, static_cast<std::uint32_t>(getpid()));
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto run = [&](int cycles) {
    for (int i = 0; i < cycles; ++i) builder.cycle(now += 5000);
  };
  const auto entries = [&] { return core::daylog_read_day(dir.path(), core::daylog_local_day(now)); };

  {
    TestWindow w(bin.path(), "chrome", "(12) Feed | Site - Google Chrome");
    run(14);
    ASSERT_TRUE(layers.presence().idle_ms);
    x.kill();  // with the window in front and every layer connected
  }
  // Without a server every layer answers nothing, and the builder carries on: the stretch before the
  // kill ends after its two-minute gap and is written; nothing follows it.
  EXPECT_FALSE(layers.frontmost());
  EXPECT_TRUE(layers.capture->windows().empty());
  EXPECT_FALSE(layers.capture->supported());
  EXPECT_FALSE(layers.presence().idle_ms);
  run(30);
  EXPECT_FALSE(builder.current());
  EXPECT_FALSE(builder.pending());
  auto written = entries();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].label, "Site");

  // A new server under the same name: the same layers find it, capture its window and read it.
  const int display = x.display();
  ASSERT_TRUE(x.start(display));
  ASSERT_EQ(x.display(), display);
  EXPECT_TRUE(layers.capture->supported());
  EXPECT_TRUE(layers.presence().idle_ms);
  const fs::path image = invoice_image(bin.path());
  {
    TestWindow w(bin.path(), "chrome", "(1) News | Other - Google Chrome", {image.string(), "900", "400"});
    run(14);
  }
  enabled = false;
  run(1);
  written = entries();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].label, "Other");
  EXPECT_EQ(written[1].titles, std::vector<std::string>{"News"});
  ASSERT_TRUE(written[1].detail);
  EXPECT_NE(written[1].detail->find("4500123"), std::string::npos) << *written[1].detail;
}

}  // namespace
}  // namespace vory::desktop
