#pragma once
// What the XCB layers of platform/linux share: a connection with its screen, atoms and properties, the
// keyboard map between X key codes and virtual-key numbers, and the tally of keys this process is
// injecting.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/window_list.h"

namespace vory::platform::x11 {

// The shared-memory segment the image reader keeps attached between reads (defined with it).
struct ShmSegment;
void shm_segment_free(ShmSegment* s);

// A connection to an X display; throws std::runtime_error with the reason when there is none. Used by one
// thread at a time.
class Connection {
 public:
  explicit Connection(const std::optional<std::string>& display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_screen_t* screen() const { return screen_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  xcb_atom_t atom(std::string_view name);
  std::string atom_name(xcb_atom_t atom);
  // The property's bytes and type; nothing when it is absent.
  struct Property {
    xcb_atom_t type = 0;
    std::uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t window, xcb_atom_t prop, bool remove = false);
  // The same in two steps, so that the questions about many windows are sent together and cost about one
  // round trip instead of one each.
  unsigned int ask_property(xcb_window_t window, xcb_atom_t prop, bool remove = false);
  std::optional<Property> property_reply(unsigned int asked);

  // Kept for the life of the connection, so a grab neither makes a segment nor faults its pages in anew.
  std::unique_ptr<ShmSegment, void (*)(ShmSegment*)> shm{nullptr, shm_segment_free};
  // Windows this connection keeps redirected for their pictures, least recently read first. The server
  // drops them all when the connection goes.
  std::deque<xcb_window_t> redirected;
  // Whether the server's Composite names window pixmaps: asked once, as the answer holds for the connection.
  std::optional<bool> named_pixmaps;

 private:
  xcb_connection_t* c_ = nullptr;
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;  // names interned so far
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
};

// The keyboard map of the moment: X key codes and the virtual-key numbers of the hotkey bindings.
// Keys whose symbol names no virtual key (letters of a non-Latin layout) take the number of the key at
// the same place of a US keyboard, as Windows numbers them.
class Keymap {
 public:
  explicit Keymap(Connection& c);
  std::uint16_t vk_of(xcb_keycode_t code) const;
  std::optional<xcb_keycode_t> keycode_of(std::uint16_t vk) const;
  // The virtual key that types `ch` in the active layout group, or nothing.
  std::optional<std::uint16_t> vk_for_char(char32_t ch) const;

 private:
  std::vector<std::uint16_t> vk_by_code_;                 // by key code
  std::vector<std::vector<std::uint32_t>> syms_by_code_;  // the active group's symbols, by level
};

// A connection made at the first use and made again after it broke.
class Lazy {
 public:
  explicit Lazy(std::optional<std::string> display) : display_(std::move(display)) {}
  // Runs fn(connection) under the lock; nothing without a display.
  template <typename F>
  auto with(F&& fn) -> std::optional<decltype(fn(std::declval<Connection&>()))> {
    MutexLock lock(mu_);
    if (!conn_ || conn_->broken()) {
      conn_.reset();
      try {
        conn_ = std::make_unique<Connection>(display_);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    return fn(*conn_);
  }

 private:
  const std::optional<std::string> display_;
  Mutex mu_;
  std::unique_ptr<Connection> conn_ VORY_GUARDED_BY(mu_);
};

// The process of a window: the X-Resource extension's client pid, else _NET_WM_PID when
// WM_CLIENT_MACHINE names this host; 0 when neither tells.
std::uint32_t window_pid(Connection& c, xcb_window_t w);
// The same in two steps (see ask_property); `asked` is 0 when the server has no X-Resource.
unsigned int ask_window_pid(Connection& c, xcb_window_t w);
std::uint32_t window_pid_reply(Connection& c, xcb_window_t w, unsigned int asked);
// The window's title as UTF-8: _NET_WM_NAME, else WM_NAME (Latin-1 when its type is STRING, or
// COMPOUND_TEXT that switches to no other character set); nothing when both are absent or empty.
std::optional<std::string> window_title(Connection& c, xcb_window_t w);
// One of those two properties as UTF-8 text; nothing when it is absent or empty.
std::optional<std::string> title_text(Connection& c, std::optional<Connection::Property> p);
// The window's EWMH type (see WindowType); normal when it tells none.
WindowType window_type(Connection& c, xcb_window_t w);
// The type its _NET_WM_WINDOW_TYPE property names.
WindowType window_type_of(Connection& c, const std::optional<Connection::Property>& types);

// The virtual-key number of a key symbol, or 0.
std::uint16_t vk_of_keysym(std::uint32_t sym);

// Keys this process is about to inject through XTEST: the hook takes matching XTEST events, in order
// and within a second, as the program's own. XTEST carries no extra data that could mark them.
class InjectionTally {
 public:
  static InjectionTally& instance();
  void expect(xcb_keycode_t code, bool down);
  // Whether an XTEST key event is one we sent (and consumes its entry).
  bool take(xcb_keycode_t code, bool down);

 private:
  struct Entry {
    xcb_keycode_t code;
    bool down;
    std::chrono::steady_clock::time_point deadline;
  };
  Mutex mutex_;
  std::deque<Entry> entries_ VORY_GUARDED_BY(mutex_);
};

// How long a tallied key waits for its event.
inline constexpr std::chrono::seconds kTallyWindow{1};

}  // namespace vory::platform::x11
