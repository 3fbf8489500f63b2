// The input library on a real X server (Xvfb, started around this program by xvfb-run) with real
// peers: xdotool types, xclip copies and reads, zenity shows a focused text field.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard.h"
#include "frontmost.h"
#include "hotkey.h"
#include "layers.h"
#include "paste.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/platform/clipboard.h"
#include "vory/platform/keyboard.h"
#include "vory/testing/eventually.h"

extern char** environ;

namespace vory::input {
namespace {

using namespace std::chrono_literals;
namespace vk = platform::vk;
using E = HotkeyEvent;

struct Ran {
  int status;
  std::string out;
};
Ran sh(const std::string& cmd) {
  Ran r{-1, {}};
  FILE* p = ::popen(("timeout 10 " + cmd).c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// A peer program running in the background, killed at the end; its standard output goes to a file.
class Peer {
 public:
  Peer(std::vector<std::string> argv, std::filesystem::path out) : out_(std::move(out)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits for the program to end by itself and answers what it printed.
  std::string wait_output() {
    if (pid_ > 0 && testing::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s, 10ms)) {
      pid_ = -1;
    }
    std::ifstream f(out_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// Removed at exit; kept on the heap so that it outlives the handler that removes it.
std::filesystem::path temp_dir() {
  static const std::string* const dir = [] {
    char tmpl[] = "/tmp/vory-input-x11-XXXXXX";
    auto* d = new std::string(::mkdtemp(tmpl));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

// A zenity text field with the input focus; its window id.
struct FocusedEntry {
  explicit FocusedEntry(const std::string& title)
      : peer({"zenity", "--entry", "--title=" + title, "--text=" + title}, temp_dir() / (title + ".out")) {
    window = sh("xdotool search --sync --onlyvisible --name " + title + " | head -1").out;
    while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
    sh("xdotool windowfocus --sync " + window);
    std::this_thread::sleep_for(300ms);
  }
  Peer peer;
  std::string window;
};

class InputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    input_layers_install(x11_input_layers());
  }
  void TearDown() override { input_layers_install({}); }
};

std::string clipboard_out(const std::string& target = "") {
  return sh("xclip -o -selection clipboard" + (target.empty() ? "" : " -t " + target)).out;
}

// xclip takes the clipboard and serves it from the background; waits until its ownership is counted.
void copy_with_xclip(const std::string& bytes, const std::string& target = "") {
  const auto file = temp_dir() / "copy.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  auto clip = input_layers().clipboard;
  const std::uint32_t before = clip->sequence();
  sh("xclip -i -selection clipboard -quiet" + (target.empty() ? "" : " -t " + target) + " " + file.string() +
     " >/dev/null 2>&1 &");
  EXPECT_TRUE(testing::eventually([&] { return clip->sequence() != before; }, 3s)) << "xclip never took the clipboard";
}

// Waits until the clipboard's restore after a paste has run.
bool restored(PasteState& state) {
  return testing::eventually([&] {
    std::lock_guard lock(state.mutex);
    return !state.pending;
  });
}

std::string png_bytes() {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 5000; ++i) png += static_cast<char>(i * 7);
  return png;
}

TEST_F(InputX11, OurContentReachesXclipWithTheHidingMarker) {
  clipboard_put_text("hello from vory", true);
  EXPECT_EQ(clipboard_out(), "hello from vory");
  const std::string targets = clipboard_out("TARGETS");
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos);
  EXPECT_EQ(clipboard_out("x-kde-passwordManagerHint"), "secret");
  EXPECT_TRUE(clipboard_is_own_write(input_layers().clipboard->sequence()));

  // 2 MiB is far beyond one request: served incrementally, whole.
  std::string big(2'097'152, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  clipboard_put_text(big, false);
  EXPECT_TRUE(clipboard_out() == big);
}

TEST_F(InputX11, ReadsWhatOtherProgramsCopied) {
  auto clip = input_layers().clipboard;
  const std::uint32_t before = clip->sequence();
  copy_with_xclip("copied elsewhere");
  EXPECT_NE(clip->sequence(), before);
  EXPECT_FALSE(clipboard_is_own_write(clip->sequence()));
  const auto targets = clip->targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  EXPECT_EQ(clip->read("UTF8_STRING"), "copied elsewhere");

  const std::string png = png_bytes();
  copy_with_xclip(png, "image/png");
  EXPECT_TRUE(clip->read("image/png") == png);

  std::string big(3'000'000, 'q');
  copy_with_xclip(big);
  EXPECT_TRUE(clip->read("UTF8_STRING") == big);
}

TEST_F(InputX11, AnOwnerThatNeverAnswersIsBusy) {
  // A client that takes the clipboard and then never reads its events.
  const std::uint32_t before = input_layers().clipboard->sequence();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  xcb_flush(c);
  ASSERT_TRUE(testing::eventually([&] { return input_layers().clipboard->sequence() != before; }, 3s));
  const auto t0 = std::chrono::steady_clock::now();
  try {
    input_layers().clipboard->targets();
    ADD_FAILURE() << "no error";
  } catch (const platform::ClipboardError& e) {
    EXPECT_STREQ(e.what(), "the clipboard is busy");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The paste still goes through and saves nothing.
  auto state = std::make_shared<PasteState>();
  PasteOptions o;
  o.restore_clipboard = false;
  EXPECT_EQ(paste_text(state, "while busy", o), PasteOutcome::sent());
  EXPECT_EQ(clipboard_out(), "while busy");
  xcb_disconnect(c);
}

// A clipboard owner that answers every conversion wrongly: its TARGETS as text, and any other target by
// announcing an incremental transfer that never sends a chunk.
class WrongOwner {
 public:
  WrongOwner() : c_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    xcb_set_selection_owner(c_, window_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(c_);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
          if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST)
            answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
          std::free(ev);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~WrongOwner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  void answer(const xcb_selection_request_event_t& r) {
    const xcb_atom_t property = r.property != XCB_NONE ? r.property : r.target;
    if (r.target == targets_) {
      const char text[] = "UTF8_STRING";
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_STRING, 8, sizeof text - 1, text);
    } else {
      const std::uint32_t size = 100'000;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, incr_, 32, 1, &size);
    }
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = property;
    reply.time = r.time;
    xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
    xcb_flush(c_);
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t targets_ = 0, incr_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(InputX11, WrongAnswersAndStalledTransfersEndWithinTheLimit) {
  auto clip = input_layers().clipboard;
  const std::uint32_t before = clip->sequence();
  WrongOwner owner;
  ASSERT_TRUE(testing::eventually([&] { return clip->sequence() != before; }, 3s));

  auto t0 = std::chrono::steady_clock::now();
  try {
    clip->targets();
    ADD_FAILURE() << "text taken for a list of targets";
  } catch (const platform::ClipboardError& e) {
    EXPECT_STREQ(e.what(), "the clipboard owner answered with the wrong type");
  }
  t0 = std::chrono::steady_clock::now();
  try {
    clip->read("UTF8_STRING");
    ADD_FAILURE() << "a stalled transfer gave an answer";
  } catch (const platform::ClipboardError& e) {
    EXPECT_STREQ(e.what(), "the clipboard is busy");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The paste saves nothing, so the restore leaves the pasted text in place.
  auto state = std::make_shared<PasteState>();
  PasteOptions o;
  o.restore_clipboard = true;
  EXPECT_EQ(paste_text(state, "despite the owner", o), PasteOutcome::sent());
  EXPECT_TRUE(restored(*state));
  EXPECT_EQ(clipboard_out(), "despite the owner");
}

// A clipboard manager as the clipboard-manager convention has it: it owns CLIPBOARD_MANAGER and, asked
// for SAVE_TARGETS, reads the clipboard from its owner as UTF8_STRING before it answers.
class StandInClipboardManager {
 public:
  StandInClipboardManager() : c_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    manager_ = atom("CLIPBOARD_MANAGER");
    clipboard_ = atom("CLIPBOARD");
    save_targets_ = atom("SAVE_TARGETS");
    utf8_ = atom("UTF8_STRING");
    saved_prop_ = atom("VORY_TEST_SAVED");
    xcb_set_selection_owner(c_, window_, manager_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    thread_ = std::thread([this] { run(); });
  }
  ~StandInClipboardManager() {
    stop_ = true;
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = window_;
    xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
    xcb_flush(c_);
    thread_.join();
    xcb_disconnect(c_);
  }
  std::optional<std::string> saved(std::chrono::milliseconds wait = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return saved_.has_value(); });
    return saved_;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  void run() {
    xcb_selection_request_event_t asking{};
    bool waiting = false;
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c_)) {
      const std::uint8_t kind = ev->response_type & 0x7f;
      if (kind == XCB_SELECTION_REQUEST) {
        const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        if (r->selection == manager_ && r->target == save_targets_) {
          asking = *r;
          waiting = true;
          xcb_convert_selection(c_, window_, clipboard_, utf8_, saved_prop_, XCB_CURRENT_TIME);
          xcb_flush(c_);
        }
      } else if (kind == XCB_SELECTION_NOTIFY && waiting) {
        const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        std::string text;
        if (n->property != XCB_NONE) {
          auto* prop = xcb_get_property_reply(
              c_, xcb_get_property(c_, 1, window_, saved_prop_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
          if (prop)
            text.assign(static_cast<const char*>(xcb_get_property_value(prop)),
                        static_cast<std::size_t>(xcb_get_property_value_length(prop)));
          std::free(prop);
        }
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.requestor = asking.requestor;
        reply.selection = manager_;
        reply.target = save_targets_;
        // A request without a property is answered on the target's name, as for any older client.
        reply.property =
            n->property == XCB_NONE ? XCB_NONE : (asking.property != XCB_NONE ? asking.property : asking.target);
        reply.time = asking.time;
        xcb_send_event(c_, 0, asking.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
        xcb_flush(c_);
        waiting = false;
        std::lock_guard lock(mu_);
        saved_ = std::move(text);
        cv_.notify_all();
      }
      std::free(ev);
      if (stop_) break;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t manager_ = 0, clipboard_ = 0, save_targets_ = 0, utf8_ = 0, saved_prop_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> saved_;
};

TEST_F(InputX11, AtTheEndWhatWeOwnGoesToARunningClipboardManager) {
  clipboard_put_text("nobody keeps this", false);
  EXPECT_FALSE(clipboard_hand_over());  // no manager runs

  StandInClipboardManager manager;
  clipboard_put_text("keep me after exit", false);
  EXPECT_TRUE(clipboard_hand_over());
  EXPECT_EQ(manager.saved(), "keep me after exit");

  // Once another program owns the clipboard there is nothing of ours to hand over.
  copy_with_xclip("someone else's");
  EXPECT_FALSE(clipboard_hand_over());
}

TEST_F(InputX11, FrontmostNamesTheFocusedProgram) {
  FocusedEntry entry("VoryFront");
  auto app = frontmost_app(true);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->pid, static_cast<std::uint32_t>(entry.peer.pid()));
  EXPECT_EQ(app->name, "zenity");
  EXPECT_EQ(app->path, std::filesystem::read_symlink("/proc/" + std::to_string(entry.peer.pid()) + "/exe").string());
  EXPECT_EQ(app->title, "VoryFront");

  const auto copy = temp_dir() / "KeePassXC";
  std::filesystem::copy_file("/usr/bin/xmessage", copy, std::filesystem::copy_options::overwrite_existing);
  Peer keepass({copy.string(), "-name", "VoryKeePass", "-title", "VoryKeePass", "secret"}, temp_dir() / "kp.out");
  std::string w = sh("xdotool search --sync --onlyvisible --name VoryKeePass | head -1").out;
  sh("xdotool windowfocus --sync " + w);
  std::optional<FrontmostApp> kp;
  const auto pid = static_cast<std::uint32_t>(keepass.pid());
  EXPECT_TRUE(testing::eventually([&] { return (kp = frontmost_app(false)) && kp->pid == pid; }, 3s, 20ms));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->name, "keepassxc");
  EXPECT_EQ(kp->pid, static_cast<std::uint32_t>(keepass.pid()));
}

TEST_F(InputX11, PasteIntoAFocusedFieldAndTheClipboardComesBack) {
  copy_with_xclip("the user's earlier text");
  FocusedEntry entry("VoryPaste");
  auto state = std::make_shared<PasteState>();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(paste_text(state, "dictated words", {}), PasteOutcome::sent());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s);
  std::this_thread::sleep_for(200ms);
  sh("xdotool key --window " + entry.window + " Return");
  EXPECT_EQ(entry.peer.wait_output(), "dictated words\n");
  EXPECT_TRUE(restored(*state));
  EXPECT_EQ(clipboard_out(), "the user's earlier text");

  // A picture on the clipboard survives a dictation byte for byte.
  const std::string png = png_bytes();
  copy_with_xclip(png, "image/png");
  FocusedEntry second("VoryPastePng");
  EXPECT_EQ(paste_text(state, "more words", {}), PasteOutcome::sent());
  std::this_thread::sleep_for(200ms);
  sh("xdotool key --window " + second.window + " Return");
  EXPECT_EQ(second.peer.wait_output(), "more words\n");
  EXPECT_TRUE(restored(*state));
  EXPECT_TRUE(clipboard_out("image/png") == png);
}

// A default xterm binds no key to the clipboard; the dictation reaches it through PRIMARY and
// Shift+Insert.
TEST_F(InputX11, PasteIntoADefaultXterm) {
  const auto got = temp_dir() / "xterm.got";
  Peer term({"xterm", "-T", "VoryXterm", "-e", "sh", "-c", "stty -icanon -echo; head -c 16 > " + got.string()},
            temp_dir() / "xterm.out");
  std::string window = sh("xdotool search --sync --onlyvisible --name VoryXterm | head -1").out;
  while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
  ASSERT_FALSE(window.empty());
  sh("xdotool windowfocus --sync " + window);
  std::this_thread::sleep_for(500ms);
  copy_with_xclip("copied before the xterm paste");
  auto state = std::make_shared<PasteState>();
  EXPECT_EQ(paste_text(state, "words into xterm", {}), PasteOutcome::sent());
  EXPECT_EQ(term.wait_output(), "");  // head ends after 16 bytes, and the terminal with it
  std::ifstream f(got);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "words into xterm");
  // Our own PRIMARY write is no copy of the user's: the clipboard still comes back.
  EXPECT_TRUE(restored(*state));
  EXPECT_EQ(clipboard_out(), "copied before the xterm paste");
}

// The two selections count their owner changes apart: taking PRIMARY leaves the clipboard's number
// alone, so a restore that checks it is not fooled.
TEST_F(InputX11, EachSelectionCountsItsOwnChanges) {
  auto clip = input_layers().clipboard;
  auto primary = input_layers().primary;
  ASSERT_TRUE(clip && primary);
  const std::uint32_t clip_seq = clip->write(text_items("on the clipboard", false));
  const std::uint32_t primary_before = primary->sequence();
  const std::uint32_t primary_seq = primary->write(text_items("on primary", true));
  EXPECT_NE(primary_seq, primary_before);
  EXPECT_EQ(primary->sequence(), primary_seq);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clip->sequence(), clip_seq);
  EXPECT_EQ(sh("xclip -o -selection primary").out, "on primary");
  EXPECT_EQ(clipboard_out(), "on the clipboard");
  primary->clear();
}

// ---- the hook ----

Modifiers mods(std::optional<Side> c, std::optional<Side> a = std::nullopt) {
  Modifiers m;
  m.ctrl = c;
  m.alt = a;
  return m;
}

class Recorder {
 public:
  void operator()(HotkeyCode c, std::uint8_t d) {
    std::lock_guard lock(mu_);
    got_.push_back({c, d});
    cv_.notify_all();
  }
  std::vector<E> events(std::size_t n, std::chrono::milliseconds wait = 3s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return got_.size() >= n; });
    return got_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<E> got_;
};

RunningHotkeys start_real_hook(HotkeyConfig config, std::shared_ptr<Recorder> rec) {
  auto keys = platform::make_x11_key_state();
  return hotkeys_start(
      std::move(config), [rec](HotkeyCode c, std::uint8_t d) { (*rec)(c, d); },
      [](std::vector<platform::SwallowableKey> k) { return platform::make_x11_keyboard_hook(std::move(k)); }, keys);
}

HotkeyConfig desktop_config() {
  HotkeyConfig c;
  c.bindings = {{BindingKind::ModifiersOnly, 0, mods(Side::Left), 1},
                {BindingKind::ModifiersOnly, 0,
                 [] {
                   Modifiers m;
                   m.ctrl = Side::Right;
                   m.shift = Side::Right;
                   return m;
                 }(),
                 2}};
  c.trigger = CompiledBinding{BindingKind::KeyCode, vk::kV, mods(Side::Either, Side::Either), 0};
  c.hold_delay = 160ms;
  c.max_hold = 120s;
  c.track_taps = true;
  return c;
}

const E kPending = E::of(HotkeyCode::Pending);

// Key events by evdev key code through XTEST from a client of our own: typing by another program.
void fake_keys(std::vector<std::pair<int, bool>> keys, std::chrono::milliseconds then) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  for (auto [code, down] : keys)
    xcb_test_fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(code), XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  std::this_thread::sleep_for(then);
}

TEST_F(InputX11, TheRealHookThroughItsCases) {
  auto rec = std::make_shared<Recorder>();
  RunningHotkeys running = start_real_hook(desktop_config(), rec);
  std::this_thread::sleep_for(200ms);

  // Left Ctrl held past the delay, released early: Pending, Start, TooShort.
  sh("xdotool keydown Control_L sleep 0.22 keyup Control_L");
  EXPECT_EQ(rec->events(3), (std::vector<E>{kPending, E::start(1), E::cancel(CancelReason::TooShort)}));
  rec->clear();
  std::this_thread::sleep_for(400ms);

  // A double tap locks.
  sh("xdotool keydown Control_L sleep 0.05 keyup Control_L sleep 0.1 keydown Control_L sleep 0.05 keyup Control_L");
  EXPECT_EQ(rec->events(4),
            (std::vector<E>{kPending, E{HotkeyCode::Pending, 1}, E::start(1), E::of(HotkeyCode::Lock)}));
  sh("xdotool keydown Control_L keyup Control_L");
  EXPECT_EQ(rec->events(5).back(), E::of(HotkeyCode::Stop));
  rec->clear();
  std::this_thread::sleep_for(400ms);

  // Ctrl+C starts nothing.
  sh("xdotool key ctrl+c");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec->events(1), (std::vector<E>{kPending}));
  rec->clear();

  // Right Ctrl with right Shift (by key code: xdotool presses both Ctrl keys for Control_R).
  fake_keys({{105, true}, {62, true}}, 700ms);
  fake_keys({{62, false}, {105, false}}, 0ms);
  EXPECT_EQ(rec->events(3), (std::vector<E>{kPending, E::start(2), E::of(HotkeyCode::Stop)}));
  rec->clear();

  // Our own Ctrl+V is ignored; xdotool's counts as typing.
  const platform::InjectedKey paste[] = {{vk::kControl, true}, {vk::kV, true}, {vk::kV, false}, {vk::kControl, false}};
  EXPECT_EQ(input_layers().injector->send(paste), 4u);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(rec->events(1, 100ms).empty());
  sh("xdotool key ctrl+v");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rec->events(1), (std::vector<E>{kPending}));
  rec->clear();
  hotkeys_stop(running);
}

TEST_F(InputX11, TheTriggerKeepsItsVFromTheFocusedField) {
  FocusedEntry entry("VoryTrigger");
  auto rec = std::make_shared<Recorder>();
  RunningHotkeys running = start_real_hook(desktop_config(), rec);
  std::this_thread::sleep_for(200ms);
  sh("xdotool key ctrl+alt+v");
  EXPECT_EQ(rec->events(2).back(), E::of(HotkeyCode::Trigger));
  sh("xdotool type ab");
  sh("xdotool key Return");
  EXPECT_EQ(entry.peer.wait_output(), "ab\n");
  hotkeys_stop(running);
}

// The swallowed V's release comes only through the grab: missed, V would stay held and swallowed, and a
// second trigger soon after would pass for auto-repeat.
TEST_F(InputX11, TheTriggerPressedTwiceQuicklyTriggersTwice) {
  log::LogCapture logs;
  auto rec = std::make_shared<Recorder>();
  RunningHotkeys running = start_real_hook(desktop_config(), rec);
  std::this_thread::sleep_for(200ms);
  sh("xdotool key --delay 40 ctrl+alt+v ctrl+alt+v");
  const std::vector<E> got = rec->events(4);
  EXPECT_EQ(std::count(got.begin(), got.end(), E::of(HotkeyCode::Trigger)), 2) << got.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logs.contains(log::Level::warn, kHotkeyTarget, "resynchronized"));
  hotkeys_stop(running);
}

TEST_F(InputX11, AHoldPastItsLimitStops) {
  HotkeyConfig c = desktop_config();
  c.hold_delay = 0ms;
  c.max_hold = 300ms;
  auto rec = std::make_shared<Recorder>();
  RunningHotkeys running = start_real_hook(c, rec);
  std::this_thread::sleep_for(200ms);
  sh("xdotool keydown Control_L sleep 0.6 keyup Control_L");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec->events(2), (std::vector<E>{E::start(1), E::of(HotkeyCode::Stop)}));
  hotkeys_stop(running);
}

// The X11 layers of one display, for the paste.
InputLayers layers_on(const std::string& display) {
  return {platform::make_x11_clipboard(display),       platform::make_x11_foreground(display),
          platform::make_x11_key_state(display),       platform::make_x11_key_injector(display),
          platform::make_x11_keyboard_layout(display), platform::make_x11_clipboard(display, "PRIMARY")};
}

// Whether the hook start fails on this display, and with what.
std::string hook_start_failure(const std::string& display) {
  try {
    RunningHotkeys running = hotkeys_start(
        desktop_config(), [](HotkeyCode, std::uint8_t) {},
        [display](std::vector<platform::SwallowableKey> k) {
          return platform::make_x11_keyboard_hook(std::move(k), display);
        },
        platform::make_x11_key_state(display));
    hotkeys_stop(running);
    return "started";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST_F(InputX11, NoDisplayMeansNoHookAndNoPaste) {
  EXPECT_EQ(hook_start_failure(":9876"), "could not install the keyboard hook: cannot connect to the X display :9876");

  input_layers_install(layers_on(":9876"));
  auto state = std::make_shared<PasteState>();
  // The text is on no clipboard either: an error, not "left on the clipboard".
  try {
    paste_text(state, "nowhere to go", {});
    ADD_FAILURE() << "a paste without a display gave an outcome";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nothing was pasted: cannot connect to the X display :9876");
  }
}

}  // namespace
}  // namespace vory::input

namespace vory::input {
namespace {

TEST_F(InputX11, ALayoutWithoutVUsesTheKeyAtItsUsPlace) {
  if (sh("sh -c 'command -v setxkbmap'").status != 0) GTEST_SKIP() << "setxkbmap is not installed";
  ASSERT_EQ(sh("setxkbmap ru").status, 0);
  auto layout = platform::make_x11_keyboard_layout();
  EXPECT_EQ(layout->key_for_char(U'v'), std::nullopt);
  EXPECT_EQ(layout->key_for_char(U'м'), vk::kV);  // Cyrillic em sits where V is
  Modifiers ctrl_alt;
  ctrl_alt.ctrl = Side::Either;
  ctrl_alt.alt = Side::Either;
  EXPECT_EQ(binding_compile({ctrl_alt, Key{KeyChar{U'v'}}}, 0, *layout).vk, vk::kV);

  // The trigger still fires on that key.
  auto rec = std::make_shared<Recorder>();
  RunningHotkeys running = start_real_hook(desktop_config(), rec);
  std::this_thread::sleep_for(200ms);
  fake_keys({{37, true}, {64, true}, {55, true}, {55, false}, {64, false}, {37, false}}, 300ms);
  EXPECT_EQ(rec->events(2).back(), E::of(HotkeyCode::Trigger));
  hotkeys_stop(running);

  // With Russian active and a Latin layout beside it (as people type), our Ctrl+V pastes: toolkits read
  // a shortcut on that key through the Latin group. A Russian-only keymap gives them no V to match.
  ASSERT_EQ(sh("setxkbmap -layout ru,us").status, 0);
  FocusedEntry entry("VoryRussian");
  auto state = std::make_shared<PasteState>();
  PasteOptions o;
  o.restore_clipboard = false;
  EXPECT_EQ(paste_text(state, "pasted on ru", o), PasteOutcome::sent());
  std::this_thread::sleep_for(200ms);
  sh("xdotool key --window " + entry.window + " Return");
  sh("setxkbmap us");
  EXPECT_EQ(entry.peer.wait_output(), "pasted on ru\n");
}

}  // namespace
}  // namespace vory::input

namespace vory::input {
namespace {

// An X server of the test's own, which it can take away.
std::unique_ptr<Peer> start_xvfb(const std::string& display, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto x = std::make_unique<Peer>(std::move(argv), temp_dir() / "xvfb.out");
  const bool up = testing::eventually(
      [&] {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        const bool ok = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        return ok;
      },
      4s, 20ms);
  EXPECT_TRUE(up) << "Xvfb " << display << " did not come up";
  return x;
}

TEST_F(InputX11, TheXServerGoingAwayEndsTheThreadsAndALaterStartWorks) {
  const std::string display = ":" + std::to_string(300 + ::getpid() % 400);
  auto x = start_xvfb(display);
  auto clip = platform::make_x11_clipboard(display);
  clip->write(text_items("before", false));
  auto keys = platform::make_x11_key_state(display);
  auto make_hook = [display](std::vector<platform::SwallowableKey> k) {
    return platform::make_x11_keyboard_hook(std::move(k), display);
  };
  RunningHotkeys running = hotkeys_start(
      desktop_config(), [](HotkeyCode, std::uint8_t) {}, make_hook, keys);
  EXPECT_TRUE(hotkey_hook_active());

  x.reset();  // the server is killed
  EXPECT_TRUE(testing::eventually([] { return !hotkey_hook_active(); }, 2s));
  EXPECT_THROW(clip->write(text_items("lost", false)), platform::ClipboardError);
  EXPECT_FALSE(keys->is_down(vk::kV));
  hotkeys_stop(running);

  x = start_xvfb(display);
  clip->write(text_items("after", false));
  EXPECT_EQ(clip->read("UTF8_STRING"), "after");
  RunningHotkeys again = hotkeys_start(
      desktop_config(), [](HotkeyCode, std::uint8_t) {}, make_hook, keys);
  EXPECT_TRUE(hotkey_hook_active());
  hotkeys_stop(again);
}

TEST_F(InputX11, WithoutXtestThereIsNoHookAndThePasteStaysOnTheClipboard) {
  const std::string display = ":" + std::to_string(700 + ::getpid() % 200);
  auto x = start_xvfb(display, {"-extension", "XTEST"});
  EXPECT_EQ(hook_start_failure(display), "could not install the keyboard hook: the X server has no XTEST extension");

  input_layers_install(layers_on(display));
  auto state = std::make_shared<PasteState>();
  EXPECT_EQ(paste_text(state, "left for the user", {}), PasteOutcome::left(PasteFallbackReason::PostFailed));
  EXPECT_EQ(platform::make_x11_clipboard(display)->read("UTF8_STRING"), "left for the user");
}

}  // namespace
}  // namespace vory::input
