#include "x11_common.h"

#include <X11/keysym.h>
#include <limits.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

namespace vory::platform::x11 {

Connection::Connection(const std::optional<std::string>& display) {
  const char* name = display ? display->c_str() : std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') throw std::runtime_error("no X display: DISPLAY is not set");
  int screen_number = 0;
  c_ = xcb_connect(name, &screen_number);
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    c_ = nullptr;
    throw std::runtime_error(std::string("cannot connect to the X display ") + name);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c_);
    c_ = nullptr;
    throw std::runtime_error(std::string("the X display ") + name + " has no such screen");
  }
  screen_ = it.data;
  root_ = it.data->root;
}

Connection::~Connection() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

xcb_atom_t Connection::atom(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c_, cookie, nullptr);
  if (r == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  atoms_.emplace(std::string(name), a);
  return a;
}

std::string Connection::atom_name(xcb_atom_t atom) {
  auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr);
  if (r == nullptr) return {};
  std::string out(xcb_get_atom_name_name(r), static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
  std::free(r);
  return out;
}

std::optional<Connection::Property> Connection::property(xcb_window_t window, xcb_atom_t prop, bool remove) {
  return property_reply(ask_property(window, prop, remove));
}

unsigned int Connection::ask_property(xcb_window_t window, xcb_atom_t prop, bool remove) {
  // Large enough for any property this layer reads in one piece (INCR chunks are far smaller).
  constexpr std::uint32_t kLongs = 64u << 20;
  return xcb_get_property(c_, remove, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, kLongs).sequence;
}

std::optional<Connection::Property> Connection::property_reply(unsigned int asked) {
  xcb_generic_error_t* error = nullptr;
  auto* r = xcb_get_property_reply(c_, xcb_get_property_cookie_t{asked}, &error);
  std::free(error);  // a window destroyed meanwhile
  if (r == nullptr) return std::nullopt;
  if (r->type == XCB_ATOM_NONE) {
    std::free(r);
    return std::nullopt;
  }
  Property p;
  p.type = r->type;
  p.format = r->format;
  const int len = xcb_get_property_value_length(r);
  p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(len));
  std::free(r);
  return p;
}

namespace {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

}  // namespace

unsigned int ask_window_pid(Connection& c, xcb_window_t w) {
  const auto* res = xcb_get_extension_data(c.get(), &xcb_res_id);
  if (res == nullptr || !res->present) return 0;
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  return xcb_res_query_client_ids(c.get(), 1, &spec).sequence;
}

std::uint32_t window_pid_reply(Connection& c, xcb_window_t w, unsigned int asked) {
  if (asked != 0) {
    xcb_generic_error_t* error = nullptr;
    auto* r = xcb_res_query_client_ids_reply(c.get(), xcb_res_query_client_ids_cookie_t{asked}, &error);
    std::free(error);
    if (r != nullptr) {
      std::uint32_t pid = 0;
      for (auto it = xcb_res_query_client_ids_ids_iterator(r); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
          pid = *xcb_res_client_id_value_value(it.data);
      }
      std::free(r);
      if (pid != 0) return pid;
    }
  }
  // A client on another machine (or one the extension cannot see) may still name its pid; it only
  // names a process here when it runs here.
  auto machine = c.property(w, XCB_ATOM_WM_CLIENT_MACHINE);
  if (!machine) return 0;
  std::string m = machine->bytes;
  while (!m.empty() && m.back() == '\0') m.pop_back();
  if (m != host_name()) return 0;
  auto pid = c.property(w, c.atom("_NET_WM_PID"));
  if (!pid || pid->bytes.size() < 4) return 0;
  std::uint32_t v;
  std::memcpy(&v, pid->bytes.data(), 4);
  return v;
}

std::uint32_t window_pid(Connection& c, xcb_window_t w) { return window_pid_reply(c, w, ask_window_pid(c, w)); }

std::optional<std::string> title_text(Connection& c, std::optional<Connection::Property> p) {
  if (!p || p->bytes.empty()) return std::nullopt;
  if (p->type == XCB_ATOM_STRING) return latin1_to_utf8(p->bytes);
  // Compound text starts in Latin-1 and names any other character set with an escape sequence.
  if (p->type == c.atom("COMPOUND_TEXT") && p->bytes.find('\x1b') == std::string::npos) return latin1_to_utf8(p->bytes);
  return std::move(p->bytes);
}

std::optional<std::string> window_title(Connection& c, xcb_window_t w) {
  if (auto t = title_text(c, c.property(w, c.atom("_NET_WM_NAME")))) return t;
  return title_text(c, c.property(w, XCB_ATOM_WM_NAME));
}

WindowType window_type(Connection& c, xcb_window_t w) {
  return window_type_of(c, c.property(w, c.atom("_NET_WM_WINDOW_TYPE")));
}

WindowType window_type_of(Connection& c, const std::optional<Connection::Property>& types) {
  if (!types || types->type != XCB_ATOM_ATOM || types->format != 32) return WindowType::normal;
  for (std::size_t i = 0; i + 4 <= types->bytes.size(); i += 4) {
    xcb_atom_t a = 0;
    std::memcpy(&a, types->bytes.data() + i, 4);
    for (const auto& [name, type] : kEwmhWindowTypes) {
      if (a == c.atom(name)) return type;
    }
  }
  return WindowType::normal;
}

std::uint16_t vk_of_keysym(std::uint32_t s) {
  if (s >= XK_a && s <= XK_z) return static_cast<std::uint16_t>('A' + (s - XK_a));
  if (s >= XK_A && s <= XK_Z) return static_cast<std::uint16_t>(s);
  if (s >= XK_0 && s <= XK_9) return static_cast<std::uint16_t>(s);
  if (s >= XK_F1 && s <= XK_F24) return static_cast<std::uint16_t>(0x70 + (s - XK_F1));
  if (s >= XK_KP_0 && s <= XK_KP_9) return static_cast<std::uint16_t>(0x60 + (s - XK_KP_0));
  switch (s) {
    case XK_BackSpace:
      return 0x08;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return 0x09;
    case XK_Return:
    case XK_KP_Enter:
      return 0x0D;
    case XK_Pause:
      return 0x13;
    case XK_Caps_Lock:
      return 0x14;
    case XK_Escape:
      return 0x1B;
    case XK_space:
      return 0x20;
    case XK_Prior:
      return 0x21;
    case XK_Next:
      return 0x22;
    case XK_End:
      return 0x23;
    case XK_Home:
      return 0x24;
    case XK_Left:
      return 0x25;
    case XK_Up:
      return 0x26;
    case XK_Right:
      return 0x27;
    case XK_Down:
      return 0x28;
    case XK_Print:
      return 0x2C;
    case XK_Insert:
      return 0x2D;
    case XK_Delete:
      return 0x2E;
    case XK_Super_L:
      return 0x5B;
    case XK_Super_R:
      return 0x5C;
    case XK_Menu:
      return 0x5D;
    case XK_KP_Multiply:
      return 0x6A;
    case XK_KP_Add:
      return 0x6B;
    case XK_KP_Subtract:
      return 0x6D;
    case XK_KP_Decimal:
      return 0x6E;
    case XK_KP_Divide:
      return 0x6F;
    case XK_Num_Lock:
      return 0x90;
    case XK_Scroll_Lock:
      return 0x91;
    case XK_Shift_L:
      return 0xA0;
    case XK_Shift_R:
      return 0xA1;
    case XK_Control_L:
      return 0xA2;
    case XK_Control_R:
      return 0xA3;
    case XK_Alt_L:
    case XK_Meta_L:
      return 0xA4;
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return 0xA5;
    case XK_semicolon:
      return 0xBA;
    case XK_equal:
      return 0xBB;
    case XK_comma:
      return 0xBC;
    case XK_minus:
      return 0xBD;
    case XK_period:
      return 0xBE;
    case XK_slash:
      return 0xBF;
    case XK_grave:
      return 0xC0;
    case XK_bracketleft:
      return 0xDB;
    case XK_backslash:
      return 0xDC;
    case XK_bracketright:
      return 0xDD;
    case XK_apostrophe:
      return 0xDE;
    case XK_less:
      return 0xE2;
    default:
      return 0;
  }
}

namespace {

// The keys of a US keyboard by their evdev key codes, for keys whose symbol names no virtual key.
std::uint16_t us_position_vk(xcb_keycode_t code) {
  static const char kRow1[] = "1234567890";  // 10..19
  static const char kRowQ[] = "QWERTYUIOP";  // 24..33
  static const char kRowA[] = "ASDFGHJKL";   // 38..46
  static const char kRowZ[] = "ZXCVBNM";     // 52..58
  if (code >= 10 && code <= 19) return static_cast<std::uint16_t>(kRow1[code - 10]);
  if (code >= 24 && code <= 33) return static_cast<std::uint16_t>(kRowQ[code - 24]);
  if (code >= 38 && code <= 46) return static_cast<std::uint16_t>(kRowA[code - 38]);
  if (code >= 52 && code <= 58) return static_cast<std::uint16_t>(kRowZ[code - 52]);
  switch (code) {
    case 20:
      return 0xBD;
    case 21:
      return 0xBB;
    case 34:
      return 0xDB;
    case 35:
      return 0xDD;
    case 47:
      return 0xBA;
    case 48:
      return 0xDE;
    case 49:
      return 0xC0;
    case 51:
      return 0xDC;
    case 59:
      return 0xBC;
    case 60:
      return 0xBE;
    case 61:
      return 0xBF;
    default:
      return 0;
  }
}

}  // namespace

Keymap::Keymap(Connection& c) {
  vk_by_code_.assign(256, 0);
  syms_by_code_.assign(256, {});
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  if (ctx != nullptr &&
      xkb_x11_setup_xkb_extension(c.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 1) {
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c.get());
    if (device >= 0) {
      keymap = xkb_x11_keymap_new_from_device(ctx, c.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (keymap != nullptr) state = xkb_x11_state_new_from_device(keymap, c.get(), device);
    }
  }
  if (keymap != nullptr && state != nullptr) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap) && code < 256;
         ++code) {
      const xkb_layout_index_t layout = xkb_state_key_get_layout(state, code);
      if (layout == XKB_LAYOUT_INVALID) continue;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, layout);
      for (xkb_level_index_t level = 0; level < levels && level < 2; ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
        for (int i = 0; i < n; ++i) syms_by_code_[code].push_back(syms[i]);
        if (level == 0 && n > 0) vk_by_code_[code] = vk_of_keysym(syms[0]);
      }
      if (vk_by_code_[code] == 0) vk_by_code_[code] = us_position_vk(static_cast<xcb_keycode_t>(code));
    }
  } else {
    for (unsigned code = 8; code < 256; ++code) vk_by_code_[code] = us_position_vk(static_cast<xcb_keycode_t>(code));
  }
  if (state != nullptr) xkb_state_unref(state);
  if (keymap != nullptr) xkb_keymap_unref(keymap);
  if (ctx != nullptr) xkb_context_unref(ctx);
}

std::uint16_t Keymap::vk_of(xcb_keycode_t code) const { return vk_by_code_[code]; }

std::optional<xcb_keycode_t> Keymap::keycode_of(std::uint16_t vk) const {
  // The generic modifier numbers stand for their left keys.
  if (vk == 0x10) vk = 0xA0;
  if (vk == 0x11) vk = 0xA2;
  if (vk == 0x12) vk = 0xA4;
  for (unsigned code = 8; code < 256; ++code)
    if (vk_by_code_[code] == vk) return static_cast<xcb_keycode_t>(code);
  return std::nullopt;
}

std::optional<std::uint16_t> Keymap::vk_for_char(char32_t ch) const {
  const xkb_keysym_t want = xkb_utf32_to_keysym(static_cast<std::uint32_t>(ch));
  if (want == XKB_KEY_NoSymbol) return std::nullopt;
  for (unsigned code = 8; code < 256; ++code)
    for (std::uint32_t s : syms_by_code_[code])
      if (s == want && vk_by_code_[code] != 0) return vk_by_code_[code];
  return std::nullopt;
}

InjectionTally& InjectionTally::instance() {
  static InjectionTally t;
  return t;
}

void InjectionTally::expect(xcb_keycode_t code, bool down) {
  MutexLock lock(mutex_);
  entries_.push_back({code, down, std::chrono::steady_clock::now() + kTallyWindow});
}

bool InjectionTally::take(xcb_keycode_t code, bool down) {
  MutexLock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  while (!entries_.empty() && entries_.front().deadline < now) entries_.pop_front();
  if (entries_.empty() || entries_.front().code != code || entries_.front().down != down) return false;
  entries_.pop_front();
  return true;
}

}  // namespace vory::platform::x11
