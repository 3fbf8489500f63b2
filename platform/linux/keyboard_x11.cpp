// The keyboard on X11.
//
// The hook sees every key through XInput2 raw events on the root window; raw events cannot be
// swallowed, so the keys the hook may swallow also get synchronous passive grabs: the keyboard freezes
// at such a key until the hook has decided, then the key is replayed to its window or kept from it. A
// grabbed key arrives twice, as a raw event and as the grab's event; the raw one carries the decision and
// the grab's one applies it. Requests are checked (XCB), so refusals come back here instead of going to
// the process-wide Xlib error handler that the GTK shell owns.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "vory/platform/keyboard.h"
#include "x11_common.h"

namespace vory::platform {
namespace {

using x11::Connection;
using x11::Keymap;
using x11::Lazy;

// The keycodes down now (QueryKeymap).
std::vector<xcb_keycode_t> keys_down(Connection& c) {
  std::vector<xcb_keycode_t> out;
  auto* r = xcb_query_keymap_reply(c.get(), xcb_query_keymap(c.get()), nullptr);
  if (r == nullptr) return out;
  for (unsigned code = 8; code < 256; ++code)
    if (r->keys[code / 8] & (1u << (code % 8))) out.push_back(static_cast<xcb_keycode_t>(code));
  std::free(r);
  return out;
}

std::uint16_t mask_of(const Keymap& km, const std::vector<xcb_keycode_t>& down) {
  std::uint16_t mask = 0;
  for (xcb_keycode_t k : down) mask |= modifier_bit(km.vk_of(k));
  return mask;
}

class X11KeyState final : public KeyStateReader {
 public:
  explicit X11KeyState(std::optional<std::string> d) : lazy_(std::move(d)) {}
  bool is_down(std::uint16_t vk) override {
    return lazy_
        .with([&](Connection& c) {
          const Keymap km(c);
          for (xcb_keycode_t k : keys_down(c)) {
            const std::uint16_t v = km.vk_of(k);
            if (v == vk || (vk == vk::kShift && (v == vk::kLShift || v == vk::kRShift)) ||
                (vk == vk::kControl && (v == vk::kLControl || v == vk::kRControl)) ||
                (vk == vk::kMenu && (v == vk::kLMenu || v == vk::kRMenu)))
              return true;
          }
          return false;
        })
        .value_or(false);
  }
  std::uint16_t modifier_mask() override {
    return lazy_.with([](Connection& c) { return mask_of(Keymap(c), keys_down(c)); }).value_or(0);
  }
  bool all_keys_up() override {
    return lazy_.with([](Connection& c) { return keys_down(c).empty(); }).value_or(true);
  }

 private:
  Lazy lazy_;
};

class X11Layout final : public KeyboardLayout {
 public:
  explicit X11Layout(std::optional<std::string> d) : lazy_(std::move(d)) {}
  std::optional<std::uint16_t> key_for_char(char32_t ch) override {
    return lazy_.with([&](Connection& c) { return Keymap(c).vk_for_char(ch); }).value_or(std::nullopt);
  }

 private:
  Lazy lazy_;
};

class X11Injector final : public KeyInjector {
 public:
  explicit X11Injector(std::optional<std::string> d) : lazy_(std::move(d)) {}
  std::size_t send(std::span<const InjectedKey> keys) override {
    return lazy_
        .with([&](Connection& c) -> std::size_t {
          auto* ext = xcb_get_extension_data(c.get(), &xcb_test_id);
          if (ext == nullptr || !ext->present) return 0;
          const Keymap km(c);
          std::size_t accepted = 0;
          for (const InjectedKey& k : keys) {
            const auto code = km.keycode_of(k.vk);
            if (!code) break;
            x11::InjectionTally::instance().expect(*code, k.down);
            auto cookie = xcb_test_fake_input_checked(c.get(), k.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code,
                                                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            if (xcb_generic_error_t* e = xcb_request_check(c.get(), cookie)) {
              std::free(e);
              break;
            }
            ++accepted;
          }
          return accepted;
        })
        .value_or(0);
  }

 private:
  Lazy lazy_;
};

class X11Hook final : public KeyboardHook {
 public:
  X11Hook(std::vector<SwallowableKey> swallowable, const std::optional<std::string>& display)
      : conn_(std::make_unique<Connection>(display)) {
    xcb_connection_t* c = conn_->get();
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    if (xi == nullptr || !xi->present) throw KeyboardError("the X server has no XInput extension");
    xi_opcode_ = xi->major_opcode;
    auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr);
    const bool v2 = version != nullptr && version->major_version >= 2;
    std::free(version);
    if (!v2) throw KeyboardError("the X server has no XInput 2");
    // Without XTEST nothing can be pasted and the program's own keys could not be told from typing, so
    // a dictation key would only ever leave its text on the clipboard.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (xtest == nullptr || !xtest->present) throw KeyboardError("the X server has no XTEST extension");
    find_xtest_devices();
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } sel{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
          XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    if (auto* e = xcb_request_check(c, xcb_input_xi_select_events_checked(c, conn_->root(), 1, &sel.head))) {
      std::free(e);
      throw KeyboardError("the X server refused raw key events");
    }
    keymap_ = std::make_unique<Keymap>(*conn_);
    load_modifier_bits();
    swallowable_ = std::move(swallowable);
    grab_all();
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw KeyboardError(std::string("cannot make a wake-up descriptor: ") + std::strerror(errno));
  }

  ~X11Hook() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::uint16_t modifier_mask() override { return mask_of(*keymap_, keys_down(*conn_)); }

  std::optional<std::string> run(const Decide& decide) override {
    xcb_connection_t* c = conn_->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    std::optional<std::string> lost;
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        handle(ev, decide);
        std::free(ev);
      }
      xcb_flush(c);
      if (conn_->broken()) {
        lost = "the connection to the X display was lost";
        break;
      }
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno != EINTR) {
        lost = std::string("poll failed: ") + std::strerror(errno);
        break;
      }
      if (fds[1].revents & POLLIN) break;
    }
    // Closing the connection drops every grab, so the keyboard can never stay frozen by us.
    conn_.reset();
    return lost;
  }

  void stop() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  void find_xtest_devices() {
    xcb_connection_t* c = conn_->get();
    auto* r = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    if (r == nullptr) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(r); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data),
                             static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
      if (name.find("XTEST") != std::string::npos) xtest_devices_.push_back(it.data->deviceid);
    }
    std::free(r);
  }

  void load_modifier_bits() {
    xcb_connection_t* c = conn_->get();
    auto* r = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (r == nullptr) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r);
    for (int mod = 3; mod < 8; ++mod)
      for (int k = 0; k < r->keycodes_per_modifier; ++k) {
        const xcb_keycode_t code = codes[mod * r->keycodes_per_modifier + k];
        if (code == 0) continue;
        const std::uint16_t v = keymap_->vk_of(code);
        const auto bit = static_cast<std::uint16_t>(1u << mod);
        if (v == vk::kLMenu) alt_bit_ = bit;
        if (v == vk::kLWin) super_bit_ = bit;
        if (v == 0x90) numlock_bit_ = bit;
      }
    std::free(r);
  }

  void grab_all() {
    xcb_connection_t* c = conn_->get();
    std::vector<std::uint16_t> locks{0, XCB_MOD_MASK_LOCK};
    if (numlock_bit_ != 0) {
      locks.push_back(numlock_bit_);
      locks.push_back(static_cast<std::uint16_t>(numlock_bit_ | XCB_MOD_MASK_LOCK));
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (const SwallowableKey& k : swallowable_) {
      const auto code = keymap_->keycode_of(k.vk);
      if (!code) continue;
      grabbed_codes_.push_back(*code);
      std::uint16_t mods = 0;
      if (k.mods & SwallowableKey::kCtrl) mods |= XCB_MOD_MASK_CONTROL;
      if (k.mods & SwallowableKey::kShift) mods |= XCB_MOD_MASK_SHIFT;
      if (k.mods & SwallowableKey::kAlt) mods |= alt_bit_;
      if (k.mods & SwallowableKey::kMeta) mods |= super_bit_;
      for (std::uint16_t l : locks)
        cookies.push_back(xcb_grab_key_checked(c, 0, conn_->root(), static_cast<std::uint16_t>(mods | l), *code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
    }
    for (auto cookie : cookies)
      if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
        const int code = e->error_code;
        std::free(e);
        throw KeyboardError(code == XCB_ACCESS
                                ? "another program holds a key the hook needs"
                                : "the X server refused a key grab (error " + std::to_string(code) + ")");
      }
  }

  bool grabbed(xcb_keycode_t code) const {
    for (auto g : grabbed_codes_)
      if (g == code) return true;
    return false;
  }

  void handle(xcb_generic_event_t* ev, const Decide& decide) {
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
      if (ge->extension != xi_opcode_) return;
      if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) return;
      auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
      const bool down = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
      const auto code = static_cast<xcb_keycode_t>(raw->detail);
      KeyEvent k{keymap_->vk_of(code), down, false, false};
      for (auto d : xtest_devices_) k.injected = k.injected || raw->sourceid == d;
      if (k.injected) k.marked = x11::InjectionTally::instance().take(code, down);
      if (k.vk == 0) return;
      const bool swallow = decide(k);
      if (grabbed(code) && down) decisions_[code].push_back({raw->time, swallow});
      return;
    }
    if (type == XCB_KEY_PRESS) {
      // The grab's event: the keyboard is frozen until it is answered.
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
      bool swallow = false;
      auto& q = decisions_[key->detail];
      while (!q.empty() && q.front().time != key->time && q.size() > 1) q.pop_front();
      if (!q.empty()) {
        swallow = q.front().swallow;
        q.pop_front();
      } else {
        swallow = decide({keymap_->vk_of(key->detail), true, false, false});
      }
      xcb_allow_events(conn_->get(), swallow ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, key->time);
      xcb_flush(conn_->get());
      if (swallow) grab_active_.insert(key->detail);
      return;
    }
    if (type == XCB_KEY_RELEASE) {
      // A swallowed press keeps the grab active until the key comes up, and while it is active the
      // server sends this XI 2.0 client no raw events: the grab's releases, of the key and of the
      // modifiers let go before it, are the only ones there are.
      auto* key = reinterpret_cast<xcb_key_release_event_t*>(ev);
      if (grab_active_.empty()) return;
      grab_active_.erase(key->detail);
      decide({keymap_->vk_of(key->detail), false, false, false});
      return;
    }
    if (type == XCB_MAPPING_NOTIFY) keymap_ = std::make_unique<Keymap>(*conn_);
  }

  struct Decision {
    xcb_timestamp_t time;
    bool swallow;
  };

  std::unique_ptr<Connection> conn_;
  std::uint8_t xi_opcode_ = 0;
  std::vector<xcb_input_device_id_t> xtest_devices_;
  std::unique_ptr<Keymap> keymap_;
  std::uint16_t alt_bit_ = XCB_MOD_MASK_1;
  std::uint16_t super_bit_ = XCB_MOD_MASK_4;
  std::uint16_t numlock_bit_ = 0;
  std::vector<SwallowableKey> swallowable_;
  std::vector<xcb_keycode_t> grabbed_codes_;
  std::map<xcb_keycode_t, std::deque<Decision>> decisions_;
  std::set<xcb_keycode_t> grab_active_;  // swallowed presses whose release has not come
  int wake_fd_ = -1;
};

}  // namespace

std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(std::vector<SwallowableKey> swallowable,
                                                     std::optional<std::string> display) {
  try {
    return std::make_unique<X11Hook>(std::move(swallowable), display);
  } catch (const KeyboardError&) {
    throw;
  } catch (const std::exception& e) {
    throw KeyboardError(e.what());
  }
}

std::shared_ptr<KeyStateReader> make_x11_key_state(std::optional<std::string> display) {
  return std::make_shared<X11KeyState>(std::move(display));
}
std::shared_ptr<KeyboardLayout> make_x11_keyboard_layout(std::optional<std::string> display) {
  return std::make_shared<X11Layout>(std::move(display));
}
std::shared_ptr<KeyInjector> make_x11_key_injector(std::optional<std::string> display) {
  return std::make_shared<X11Injector>(std::move(display));
}

}  // namespace vory::platform
