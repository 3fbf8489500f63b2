// Idle time from the X screen-saver extension: the server counts the milliseconds since the last input.

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

#include "vory/base/thread_annotations.h"
#include "vory/platform/idle.h"

namespace vory::platform {
namespace {

class XcbIdleMonitor final : public IdleMonitor {
 public:
  ~XcbIdleMonitor() override {
    if (conn_) xcb_disconnect(conn_);
  }

  std::optional<std::chrono::milliseconds> idle_time() override {
    MutexLock lock(mutex_);
    if (!connect()) return std::nullopt;
    xcb_screensaver_query_info_cookie_t cookie = xcb_screensaver_query_info(conn_, root_);
    xcb_screensaver_query_info_reply_t* reply = xcb_screensaver_query_info_reply(conn_, cookie, nullptr);
    if (!reply) {
      drop();
      return std::nullopt;
    }
    const std::chrono::milliseconds idle(reply->ms_since_user_input);
    std::free(reply);
    return idle;
  }

 private:
  bool connect() VORY_REQUIRES(mutex_) {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    drop();
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return false;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < screen; ++i) xcb_screen_next(&it);
    if (!ext || !ext->present || !it.rem) {
      xcb_disconnect(c);
      return false;
    }
    conn_ = c;
    root_ = it.data->root;
    return true;
  }
  void drop() VORY_REQUIRES(mutex_) {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  Mutex mutex_;
  xcb_connection_t* conn_ VORY_GUARDED_BY(mutex_) = nullptr;
  xcb_window_t root_ VORY_GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::unique_ptr<IdleMonitor> make_idle_monitor() { return std::make_unique<XcbIdleMonitor>(); }

}  // namespace vory::platform
