// Global shortcuts on X11: a passive key grab on the root window for each shortcut.
//
// The grabs are made with XCB's checked requests, so that a refusal (another client holds the key)
// comes back to the caller as an error reply instead of going to the process-wide Xlib error handler,
// which the GTK shell owns. XCB connections are thread-safe: requests are made on the caller's thread
// under our lock, and the thread "vory-shortcuts" only reads events.
//
// X compares the whole modifier state of a key event with a grab, so Caps Lock and Num Lock would
// defeat a grab on their own; each shortcut is grabbed four times, with and without each lock.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/global_shortcuts.h"

namespace vory::platform {
namespace {

std::optional<xcb_keysym_t> keysym_of(const std::string& key) {
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z') return static_cast<xcb_keysym_t>(XK_a + (c - 'A'));  // unshifted column
    if (c >= '0' && c <= '9') return static_cast<xcb_keysym_t>(XK_0 + (c - '0'));
    switch (c) {
      case ';':
        return XK_semicolon;
      case '\'':
        return XK_apostrophe;
      case ',':
        return XK_comma;
      case '.':
        return XK_period;
      case '/':
        return XK_slash;
      case '\\':
        return XK_backslash;
      case '`':
        return XK_grave;
      case '-':
        return XK_minus;
      case '=':
        return XK_equal;
      case '[':
        return XK_bracketleft;
      case ']':
        return XK_bracketright;
      default:
        return std::nullopt;
    }
  }
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9')
    return static_cast<xcb_keysym_t>(XK_F1 + (std::atoi(key.c_str() + 1) - 1));
  static const std::array<std::pair<const char*, xcb_keysym_t>, 16> kNamed{{
      {"Space", XK_space},
      {"Tab", XK_Tab},
      {"Enter", XK_Return},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"Up", XK_Up},
      {"Down", XK_Down},
      {"Left", XK_Left},
      {"Right", XK_Right},
      {"Plus", XK_plus},
  }};
  for (const auto& [name, sym] : kNamed)
    if (key == name) return sym;
  return std::nullopt;
}

struct Grab {
  Accelerator accelerator;
  xcb_keycode_t keycode;
  std::uint16_t mods;
  std::shared_ptr<ShortcutHandler> handler;
  bool held = false;  // pressed and not yet released (touched only by the event thread)
};

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(std::optional<std::string> display) : display_(std::move(display)) {}

  ~X11GlobalShortcuts() override {
    if (events_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
      events_.join();
    }
    if (conn_ != nullptr) {
      for (const Grab& g : grabs_) ungrab(g.keycode, g.mods);
      xcb_flush(conn_);
      xcb_disconnect(conn_);
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override {
    MutexLock lock(mu_);
    connect();
    for (const Grab& g : grabs_)
      if (g.accelerator == accelerator) throw ShortcutError(accelerator.text() + " is already registered");
    const auto sym = keysym_of(accelerator.key);
    if (!sym) throw ShortcutError("no X key for " + accelerator.key);
    const auto keycode = keycode_of(*sym);
    if (!keycode) throw ShortcutError("no key on this keyboard gives " + accelerator.key);
    const std::uint16_t mods = mods_of(accelerator.modifiers);

    std::vector<std::uint16_t> variants;
    for (std::uint16_t lock_bits : lock_variants()) variants.push_back(static_cast<std::uint16_t>(mods | lock_bits));
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t m : variants)
      cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, m, *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<std::uint8_t> refused;
    std::vector<std::uint16_t> granted;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      if (xcb_generic_error_t* e = xcb_request_check(conn_, cookies[i])) {
        if (!refused) refused = e->error_code;
        std::free(e);
      } else {
        granted.push_back(variants[i]);
      }
    }
    if (refused) {
      for (std::uint16_t m : granted) ungrab(*keycode, m);
      xcb_flush(conn_);
      if (*refused == XCB_ACCESS) throw ShortcutError(accelerator.text() + " is taken by another program");
      throw ShortcutError("the X server refused " + accelerator.text() + " (error " + std::to_string(*refused) + ")");
    }
    xcb_flush(conn_);
    grabs_.push_back({accelerator, *keycode, mods, std::make_shared<ShortcutHandler>(std::move(handler))});
  }

  void unregister_shortcut(const Accelerator& accelerator) override {
    MutexLock lock(mu_);
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (!(it->accelerator == accelerator)) continue;
      if (conn_ != nullptr && !xcb_connection_has_error(conn_)) {
        ungrab(it->keycode, it->mods);
        xcb_flush(conn_);
      }
      grabs_.erase(it);
      return;
    }
    throw ShortcutError(accelerator.text() + " is not registered");
  }

 private:
  // Connects once; a lost connection stays an error (its grabs are gone with it).
  void connect() VORY_REQUIRES(mu_) {
    if (conn_ != nullptr) {
      if (xcb_connection_has_error(conn_)) throw ShortcutError("the connection to the X display was lost");
      return;
    }
    const char* name = display_ ? display_->c_str() : std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') throw ShortcutError("no X display: DISPLAY is not set");
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(name, &screen_number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      throw ShortcutError(std::string("cannot connect to the X display ") + name);
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      throw ShortcutError(std::string("the X display ") + name + " has no such screen");
    }
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      xcb_disconnect(c);
      throw ShortcutError(std::string("cannot make a wake-up descriptor: ") + std::strerror(errno));
    }
    conn_ = c;
    root_ = it.data->root;
    wake_fd_ = fd;
    load_keyboard(setup);
    events_ = spawn_named("vory-shortcuts", [this] { event_loop(); });
  }

  void load_keyboard(const xcb_setup_t* setup) VORY_REQUIRES(mu_) {
    min_keycode_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map_cookie = xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count));
    if (auto* reply = xcb_get_keyboard_mapping_reply(conn_, map_cookie, nullptr)) {
      per_keycode_ = reply->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      std::free(reply);
    }
    // Which modifier bits Num Lock, Alt and Super sit on; the usual ones when the map does not say.
    auto mod_cookie = xcb_get_modifier_mapping(conn_);
    if (auto* reply = xcb_get_modifier_mapping_reply(conn_, mod_cookie, nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      const int per_mod = reply->keycodes_per_modifier;
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < per_mod; ++k) {
          const xcb_keycode_t code = codes[mod * per_mod + k];
          if (code == 0) continue;
          const std::uint16_t bit = static_cast<std::uint16_t>(1u << mod);
          if (keycode_gives(code, XK_Num_Lock)) numlock_mask_ = bit;
          if (mod >= 3 && (keycode_gives(code, XK_Alt_L) || keycode_gives(code, XK_Alt_R))) alt_mask_ = bit;
          if (mod >= 3 && (keycode_gives(code, XK_Super_L) || keycode_gives(code, XK_Super_R))) super_mask_ = bit;
        }
      }
      std::free(reply);
    }
  }

  bool keycode_gives(xcb_keycode_t code, xcb_keysym_t sym) const VORY_REQUIRES(mu_) {
    if (per_keycode_ == 0 || code < min_keycode_) return false;
    const std::size_t base = static_cast<std::size_t>(code - min_keycode_) * per_keycode_;
    for (std::size_t i = 0; i < per_keycode_ && base + i < keysyms_.size(); ++i)
      if (keysyms_[base + i] == sym) return true;
    return false;
  }

  std::optional<xcb_keycode_t> keycode_of(xcb_keysym_t sym) const VORY_REQUIRES(mu_) {
    if (per_keycode_ == 0) return std::nullopt;
    // The first column first, as the key's plain meaning wins over a shifted one.
    for (std::size_t col = 0; col < per_keycode_; ++col)
      for (std::size_t i = 0; i * per_keycode_ + col < keysyms_.size(); ++i)
        if (keysyms_[i * per_keycode_ + col] == sym) return static_cast<xcb_keycode_t>(min_keycode_ + i);
    return std::nullopt;
  }

  std::uint16_t mods_of(std::uint8_t m) const VORY_REQUIRES(mu_) {
    std::uint16_t out = 0;
    if (m & Accelerator::kShift) out |= XCB_MOD_MASK_SHIFT;
    if (m & Accelerator::kControl) out |= XCB_MOD_MASK_CONTROL;
    if (m & Accelerator::kAlt) out |= alt_mask_;
    if (m & Accelerator::kSuper) out |= super_mask_;
    return out;
  }

  std::vector<std::uint16_t> lock_variants() const VORY_REQUIRES(mu_) {
    std::vector<std::uint16_t> v{0, XCB_MOD_MASK_LOCK};
    if (numlock_mask_ != 0 && numlock_mask_ != XCB_MOD_MASK_LOCK) {
      v.push_back(numlock_mask_);
      v.push_back(static_cast<std::uint16_t>(numlock_mask_ | XCB_MOD_MASK_LOCK));
    }
    return v;
  }

  void ungrab(xcb_keycode_t keycode, std::uint16_t mods) VORY_REQUIRES(mu_) {
    for (std::uint16_t lock_bits : lock_variants())
      xcb_ungrab_key(conn_, keycode, root_, static_cast<std::uint16_t>(mods | lock_bits));
  }

  // The handler of a key event, or null; marks the press state. Takes mu_.
  std::shared_ptr<ShortcutHandler> match(xcb_keycode_t keycode, std::uint16_t state, bool press) {
    MutexLock lock(mu_);
    const std::uint16_t relevant =
        static_cast<std::uint16_t>((XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 |
                                    XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5) &
                                   ~(XCB_MOD_MASK_LOCK | numlock_mask_));
    for (Grab& g : grabs_) {
      if (g.keycode != keycode) continue;
      // A release may come after a modifier went up; a press must match the grab exactly.
      if (press) {
        if ((state & relevant) != g.mods || g.held) continue;
        g.held = true;
        return g.handler;
      }
      if (!g.held) continue;
      g.held = false;
      return g.handler;
    }
    return nullptr;
  }

  void deliver(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    auto handler = match(key->detail, key->state, type == XCB_KEY_PRESS);
    if (handler && *handler) (*handler)(type == XCB_KEY_PRESS ? ShortcutEvent::pressed : ShortcutEvent::released);
  }

  void event_loop() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    xcb_generic_event_t* pending = nullptr;
    for (;;) {
      xcb_generic_event_t* event = pending != nullptr ? pending : xcb_poll_for_event(conn_);
      pending = nullptr;
      if (event != nullptr) {
        // Auto-repeat sends release and press with one time stamp while a key is held: not a new press.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_RELEASE) {
          pending = xcb_poll_for_queued_event(conn_);
          if (pending != nullptr && (pending->response_type & 0x7f) == XCB_KEY_PRESS) {
            auto* r = reinterpret_cast<xcb_key_release_event_t*>(event);
            auto* p = reinterpret_cast<xcb_key_press_event_t*>(pending);
            if (r->detail == p->detail && r->time == p->time) {
              std::free(event);
              std::free(pending);
              pending = nullptr;
              continue;
            }
          }
        }
        deliver(event);
        std::free(event);
        continue;
      }
      if (xcb_connection_has_error(conn_)) break;
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
    }
    std::free(pending);
  }

  const std::optional<std::string> display_;
  Mutex mu_;
  // Set once by connect(), under mu_, before the event thread starts, and not changed afterwards: the
  // event thread reads them without the lock.
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  int wake_fd_ = -1;
  xcb_keycode_t min_keycode_ VORY_GUARDED_BY(mu_) = 0;
  std::size_t per_keycode_ VORY_GUARDED_BY(mu_) = 0;
  std::vector<xcb_keysym_t> keysyms_ VORY_GUARDED_BY(mu_);
  std::uint16_t numlock_mask_ VORY_GUARDED_BY(mu_) = 0;
  std::uint16_t alt_mask_ VORY_GUARDED_BY(mu_) = XCB_MOD_MASK_1;
  std::uint16_t super_mask_ VORY_GUARDED_BY(mu_) = XCB_MOD_MASK_4;
  std::vector<Grab> grabs_ VORY_GUARDED_BY(mu_);
  std::jthread events_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::optional<std::string> display) {
  return std::make_unique<X11GlobalShortcuts>(std::move(display));
}

}  // namespace vory::platform
