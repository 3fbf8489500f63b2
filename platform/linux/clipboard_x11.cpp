// One X selection over XCB: CLIPBOARD, or PRIMARY for the terminals that paste it.
//
// X has no clipboard store: the owner of the selection serves every paste itself. The thread
// "vory-clip-owner" owns a hidden window, serves our content (TARGETS, TIMESTAMP and each item's target;
// INCR for anything larger than one request may carry), converts other owners' content for our reads,
// and counts XFixes owner changes as the clipboard's sequence number. The GTK clipboard would tie all of
// this to the GTK main thread; the paste and its restore run on threads of their own and in headless
// runs, so this layer speaks XCB directly. Each selection is an object of its own with its own count.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/clipboard.h"
#include "x11_common.h"

namespace vory::platform {
namespace {

using x11::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "vory_input::win::clipboard";
// An owner gets this long to answer a conversion, and this long between two INCR chunks.
constexpr std::chrono::milliseconds kConvertLimit{1000};
// Our own requests to the owner thread (a write waits for its owner change to be counted).
constexpr std::chrono::milliseconds kRequestLimit{3000};
// A reader that stops taking INCR chunks is dropped after this long.
constexpr std::chrono::seconds kIncrServeLimit{5};
// What one read may gather: more than any clipboard the program keeps.
constexpr std::size_t kReadLimit = 256u << 20;
// A clipboard manager gets this long to take our content at exit.
constexpr std::chrono::milliseconds kHandOverLimit{2000};

struct Incoming {  // a conversion we asked an owner for
  xcb_atom_t target = 0;
  std::size_t limit = 0;
  std::promise<std::optional<std::string>> done;
  Clock::time_point deadline;
  bool incr = false;
  bool atoms = false;  // the answer is a list of atoms (TARGETS)
  std::string bytes;
};

struct Outgoing {  // an INCR transfer we serve
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::string bytes;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

// The owner-change count of one selection, for the life of the process.
std::atomic<std::uint32_t>& selection_count(const std::string& selection) {
  static Mutex mu;
  static std::map<std::string, std::atomic<std::uint32_t>> counts;  // nodes never move
  MutexLock lock(mu);
  return counts[selection];
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::optional<std::string> display, std::string selection)
      : display_(std::move(display)), selection_(std::move(selection)) {}
  ~X11Clipboard() override { shut_down(); }

  std::uint32_t sequence() override {
    start();
    MutexLock lock(mu_);
    return seq_;
  }

  std::uint32_t write(std::vector<ClipboardItem> items) override {
    return post<std::uint32_t>([this, items = std::move(items)](std::promise<std::uint32_t>& p) mutable {
      take_ownership(std::move(items), p);
    });
  }

  std::uint32_t clear() override {
    return post<std::uint32_t>([this](std::promise<std::uint32_t>& p) { give_up(p); });
  }

  std::vector<std::string> targets() override {
    auto raw = read_target("TARGETS");
    std::vector<std::string> out;
    if (!raw) return out;
    for (std::size_t i = 0; i + 4 <= raw->size(); i += 4) {
      xcb_atom_t a;
      std::memcpy(&a, raw->data() + i, 4);
      std::string name = owner_atom_name(a);
      if (name.empty() || name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
          name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY")
        continue;
      out.push_back(std::move(name));
    }
    return out;
  }

  std::optional<std::string> read(const std::string& target) override { return read_target(target, kReadLimit); }
  std::optional<std::string> read_at_most(const std::string& target, std::size_t limit) override {
    return read_target(target, std::min(limit, kReadLimit));
  }

  // The owner thread's one XFixes subscription serves every watcher.
  std::shared_ptr<ClipboardChangeFeed> watch() override {
    start();
    return Clipboard::watch();
  }

  bool hand_over() override {
    if (selection_ != "CLIPBOARD") return false;  // managers keep the clipboard only
    try {
      return post<bool>([this](std::promise<bool>& p) { start_hand_over(p); }, kHandOverLimit + kRequestLimit);
    } catch (const ClipboardError&) {
      // At exit nothing more can be done: what we owned goes with the program.
      log::warn_caught(kLogTarget, "handing the clipboard to a clipboard manager");
      return false;
    }
  }

 private:
  using Task = std::function<void()>;

  // ---- callers' side ----
  void start() VORY_EXCLUDES(start_mu_) {
    MutexLock lock(start_mu_);
    if (thread_.joinable()) {
      MutexLock l(mu_);
      if (!dead_) return;
    }
    shut_down_locked();
    try {
      conn_ = std::make_unique<Connection>(display_);
    } catch (const std::exception& e) {
      throw ClipboardError(e.what());
    }
    xcb_connection_t* c = conn_->get();
    const auto* fx = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (fx == nullptr || !fx->present) throw ClipboardError("the X server has no XFixes extension");
    fixes_event_ = fx->first_event;
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    clipboard_ = conn_->atom(selection_);
    targets_ = conn_->atom("TARGETS");
    timestamp_ = conn_->atom("TIMESTAMP");
    incr_ = conn_->atom("INCR");
    prop_ = conn_->atom("VORY_SELECTION");
    stamp_prop_ = conn_->atom("VORY_TIMESTAMP");
    manager_ = conn_->atom("CLIPBOARD_MANAGER");
    save_targets_ = conn_->atom("SAVE_TARGETS");
    window_ = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(c, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
    chunk_ = static_cast<std::size_t>(xcb_get_setup(c)->maximum_request_length) * 4 - 256;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
      MutexLock l(mu_);
      dead_ = false;
      stop_ = false;
    }
    thread_ = spawn_named("vory-clip-owner", [this] { owner_loop(); });
  }

  void shut_down() VORY_EXCLUDES(start_mu_) {
    MutexLock lock(start_mu_);
    shut_down_locked();
  }
  void shut_down_locked() VORY_REQUIRES(start_mu_) {
    if (thread_.joinable()) {
      {
        MutexLock l(mu_);
        stop_ = true;
      }
      wake();
      thread_.join();
    }
    conn_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  // Runs fn on the owner thread and waits for its answer.
  template <typename T, typename F>
  T post(F fn, std::chrono::milliseconds limit = kRequestLimit) {
    start();
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    {
      MutexLock lock(mu_);
      if (dead_) throw ClipboardError("the connection to the X display was lost");
      tasks_.push_back([p, fn = std::move(fn)]() mutable { fn(*p); });
    }
    wake();
    if (f.wait_for(limit) != std::future_status::ready) throw ClipboardError("the clipboard is busy");
    try {
      return f.get();
    } catch (const std::future_error&) {
      throw ClipboardError("the connection to the X display was lost");
    }
  }

  std::optional<std::string> read_target(const std::string& target, std::size_t limit = kReadLimit) {
    return post<std::optional<std::string>>(
        [this, target, limit](std::promise<std::optional<std::string>>& p) { begin_read(target, limit, p); },
        kConvertLimit * 10 + kRequestLimit);
  }

  std::string owner_atom_name(xcb_atom_t a) {
    return post<std::string>([this, a](std::promise<std::string>& p) { p.set_value(conn_->atom_name(a)); });
  }

  // ---- the owner thread ----
  void owner_loop() {
    xcb_connection_t* c = conn_->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        handle(ev);
        std::free(ev);
      }
      std::deque<Task> tasks;
      bool stop;
      {
        MutexLock lock(mu_);
        tasks.swap(tasks_);
        stop = stop_;
      }
      for (auto& t : tasks) t();
      expire();
      xcb_flush(c);
      if (stop) break;
      if (conn_->broken()) {
        log::warn(kLogTarget, "vory-input: the clipboard owner lost the X display");
        break;
      }
      // Woken by the server, a request or the next deadline; with nothing in flight it sleeps.
      const int rc = ::poll(fds, 2, wait_ms());
      if (rc < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
    }
    // Whatever still waits learns that nothing will come.
    fail_all("the connection to the X display was lost");
    MutexLock lock(mu_);
    dead_ = true;
    tasks_.clear();  // their callers see a broken promise
  }

  void fail_all(const char* why) {
    for (auto& in : incoming_) in.done.set_exception(std::make_exception_ptr(ClipboardError(why)));
    incoming_.clear();
    for (auto& w : write_waiters_) w.second.set_exception(std::make_exception_ptr(ClipboardError(why)));
    write_waiters_.clear();
    for (auto& w : stamp_waiters_) w.second.set_exception(std::make_exception_ptr(ClipboardError(why)));
    stamp_waiters_.clear();
    if (hand_over_) {
      hand_over_->first.set_value(false);
      hand_over_.reset();
    }
  }

  // Until the earliest deadline of what is in flight (a conversion, an INCR transfer we serve, the
  // hand-over at exit), rounded up; -1 (no time-out) when nothing is.
  int wait_ms() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (!incoming_.empty()) consider(incoming_.front().deadline);
    for (const Outgoing& o : outgoing_) consider(o.deadline);
    if (hand_over_) consider(hand_over_->second);
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 1, 60'000));
  }

  void expire() {
    const auto now = Clock::now();
    while (!incoming_.empty() && incoming_.front().deadline < now) {
      incoming_.front().done.set_exception(std::make_exception_ptr(ClipboardError("the clipboard is busy")));
      incoming_.pop_front();
      xcb_delete_property(conn_->get(), window_, prop_);
      if (!incoming_.empty()) send_convert(incoming_.front());
    }
    for (auto it = outgoing_.begin(); it != outgoing_.end();)
      it = it->deadline < now ? outgoing_.erase(it) : std::next(it);
    if (hand_over_ && hand_over_->second < now) {
      hand_over_->first.set_value(false);
      hand_over_.reset();
    }
  }

  void begin_read(const std::string& target, std::size_t limit, std::promise<std::optional<std::string>>& p) {
    // Our own content needs no round trip through the server.
    if (owned_) {
      if (target == "TARGETS") {
        p.set_value(targets_bytes());
        return;
      }
      for (const auto& i : items_)
        if (i.target == target) {
          if (i.bytes.size() > limit) {
            p.set_exception(std::make_exception_ptr(ClipboardTooLarge()));
            return;
          }
          p.set_value(i.bytes);
          return;
        }
      p.set_value(std::nullopt);
      return;
    }
    Incoming in;
    in.target = conn_->atom(target);
    in.limit = limit;
    in.atoms = target == "TARGETS";
    in.done = std::move(p);
    in.deadline = Clock::now() + kConvertLimit;
    incoming_.push_back(std::move(in));
    if (incoming_.size() == 1) send_convert(incoming_.front());
  }

  void send_convert(Incoming& in) {
    in.deadline = Clock::now() + kConvertLimit;
    xcb_convert_selection(conn_->get(), window_, clipboard_, in.target, prop_, XCB_CURRENT_TIME);
  }

  void finish_read(std::optional<std::string> value) {
    incoming_.front().done.set_value(std::move(value));
    incoming_.pop_front();
    if (!incoming_.empty()) send_convert(incoming_.front());
  }

  void fail_read(const char* why) {
    incoming_.front().done.set_exception(std::make_exception_ptr(ClipboardError(why)));
    incoming_.pop_front();
    if (!incoming_.empty()) send_convert(incoming_.front());
  }

  void abandon_read() {
    incoming_.front().done.set_exception(std::make_exception_ptr(ClipboardTooLarge()));
    incoming_.pop_front();
    // Deleting the property would ask the owner for the next chunk. Left alone, the transfer stalls and
    // the owner gives up on its side; later reads use a property of their own so that nothing of it
    // reaches them.
    prop_ = conn_->atom("VORY_SELECTION_" + std::to_string(++abandoned_));
    if (!incoming_.empty()) send_convert(incoming_.front());
  }

  void take_ownership(std::vector<ClipboardItem> items, std::promise<std::uint32_t>& p) {
    // A real time stamp for the ownership: our own property change reports the server's time.
    stamp_waiters_.emplace_back(std::move(items), std::move(p));
    xcb_change_property(conn_->get(), XCB_PROP_MODE_APPEND, window_, stamp_prop_, XCB_ATOM_STRING, 8, 0, nullptr);
  }

  void own_at(xcb_timestamp_t time) {
    auto waiter = std::move(stamp_waiters_.front());
    stamp_waiters_.pop_front();
    xcb_connection_t* c = conn_->get();
    xcb_set_selection_owner(c, window_, clipboard_, time);
    auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
    const bool ok = r != nullptr && r->owner == window_;
    std::free(r);
    if (!ok) {
      waiter.second.set_exception(std::make_exception_ptr(ClipboardError("could not put data on the clipboard")));
      return;
    }
    items_ = std::move(waiter.first);
    owned_ = true;
    own_time_ = time;
    write_waiters_.emplace_back(time, std::move(waiter.second));
  }

  void give_up(std::promise<std::uint32_t>& p) {
    // Only our own content is ours to take away.
    if (!owned_) {
      MutexLock lock(mu_);
      p.set_value(seq_);
      return;
    }
    xcb_set_selection_owner(conn_->get(), XCB_NONE, clipboard_, XCB_CURRENT_TIME);
    owned_ = false;
    items_.clear();
    write_waiters_.emplace_back(0, std::move(p));
  }

  void start_hand_over(std::promise<bool>& p) {
    xcb_connection_t* c = conn_->get();
    auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager_), nullptr);
    const bool manager = r != nullptr && r->owner != XCB_NONE;
    std::free(r);
    if (!owned_ || !manager) {
      p.set_value(false);
      return;
    }
    xcb_convert_selection(c, window_, manager_, save_targets_, XCB_NONE, XCB_CURRENT_TIME);
    hand_over_.emplace(std::move(p), Clock::now() + kHandOverLimit);
  }

  std::string targets_bytes() {
    std::vector<xcb_atom_t> atoms{targets_, timestamp_};
    for (const auto& i : items_) atoms.push_back(conn_->atom(i.target));
    return std::string(reinterpret_cast<const char*>(atoms.data()), atoms.size() * 4);
  }

  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7f;
    xcb_connection_t* c = conn_->get();
    if (type == fixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      if (n->selection != clipboard_) return;
      std::uint32_t seq;
      {
        MutexLock lock(mu_);
        seq = ++seq_;
      }
      if (n->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && n->owner != XCB_NONE)
        publish_change({seq, n->owner == window_});
      // The write whose owner change this is returns the number that counts it.
      for (auto it = write_waiters_.begin(); it != write_waiters_.end(); ++it) {
        const bool ours =
            it->first != 0 ? (n->owner == window_ && n->selection_timestamp == it->first) : n->owner == XCB_NONE;
        if (ours) {
          it->second.set_value(seq);
          write_waiters_.erase(it);
          break;
        }
      }
      return;
    }
    switch (type) {
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == window_ && p->atom == stamp_prop_ && !stamp_waiters_.empty()) {
          own_at(p->time);
          return;
        }
        if (p->window == window_ && p->atom == prop_ && p->state == XCB_PROPERTY_NEW_VALUE && !incoming_.empty() &&
            incoming_.front().incr) {
          Incoming& in = incoming_.front();
          auto chunk = conn_->property(window_, prop_, true);
          in.deadline = Clock::now() + kConvertLimit;
          if (!chunk || chunk->bytes.empty()) {
            finish_read(std::move(in.bytes));
          } else if (in.bytes.size() + chunk->bytes.size() > in.limit) {
            abandon_read();
          } else {
            in.bytes += chunk->bytes;
          }
          return;
        }
        if (p->state == XCB_PROPERTY_DELETE) serve_next_chunk(p->window, p->atom);
        return;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* s = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        if (s->selection == manager_ && hand_over_) {
          hand_over_->first.set_value(s->property != XCB_NONE);
          hand_over_.reset();
          return;
        }
        if (s->selection != clipboard_ || incoming_.empty() || incoming_.front().incr) return;
        if (s->property == XCB_NONE) {
          finish_read(std::nullopt);
          return;
        }
        auto prop = conn_->property(window_, prop_, true);
        if (!prop) {
          finish_read(std::nullopt);
        } else if (prop->type == incr_) {
          // The announced size is a lower bound: more than the reader takes ends the transfer now.
          std::uint32_t announced = 0;
          if (prop->bytes.size() >= 4) std::memcpy(&announced, prop->bytes.data(), 4);
          if (announced > incoming_.front().limit) {
            abandon_read();
            return;
          }
          incoming_.front().incr = true;
          incoming_.front().deadline = Clock::now() + kConvertLimit;
        } else if (prop->bytes.size() > incoming_.front().limit) {
          abandon_read();
        } else if (incoming_.front().atoms && prop->type != XCB_ATOM_ATOM && prop->type != targets_) {
          // Read as atoms, other bytes would name arbitrary atoms; older owners type the list TARGETS.
          fail_read("the clipboard owner answered with the wrong type");
        } else {
          finish_read(std::move(prop->bytes));
        }
        return;
      }
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        return;
      case XCB_SELECTION_CLEAR: {
        auto* s = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        if (s->selection == clipboard_) {
          owned_ = false;
          items_.clear();
        }
        return;
      }
      default:
        (void)c;
        return;
    }
  }

  void serve(const xcb_selection_request_event_t& r) {
    xcb_connection_t* c = conn_->get();
    xcb_atom_t property = r.property == XCB_NONE ? r.target : r.property;
    bool ok = false;
    const bool ours = owned_ && r.selection == clipboard_ && (r.time == XCB_CURRENT_TIME || r.time >= own_time_);
    if (ours && r.target == targets_) {
      const std::string atoms = targets_bytes();
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(atoms.size() / 4), atoms.data());
      ok = true;
    } else if (ours && r.target == timestamp_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_INTEGER, 32, 1, &own_time_);
      ok = true;
    } else if (ours) {
      for (const auto& item : items_) {
        if (conn_->atom(item.target) != r.target) continue;
        if (item.bytes.size() > chunk_) {
          // Too large for one request: announce an incremental transfer and hand out chunks as the
          // requestor deletes the property.
          const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(item.bytes.size(), 0xFFFFFFFFu));
          const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c, r.requestor, XCB_CW_EVENT_MASK, &mask);
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, incr_, 32, 1, &size);
          outgoing_.push_back({r.requestor, property, r.target, item.bytes, 0, Clock::now() + kIncrServeLimit});
        } else {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8,
                              static_cast<std::uint32_t>(item.bytes.size()), item.bytes.data());
        }
        ok = true;
        break;
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = ok ? property : XCB_NONE;
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void serve_next_chunk(xcb_window_t requestor, xcb_atom_t property) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      const std::size_t n = std::min(chunk_, it->bytes.size() - it->offset);
      xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8,
                          static_cast<std::uint32_t>(n), it->bytes.data() + it->offset);
      it->offset += n;
      it->deadline = Clock::now() + kIncrServeLimit;
      if (n == 0) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_->get(), requestor, XCB_CW_EVENT_MASK, &none);
        outgoing_.erase(it);
      }
      return;
    }
  }

  const std::optional<std::string> display_;
  const std::string selection_;
  // Serialises starting and ending the owner thread. What they set up is the owner thread's once it runs,
  // so only the two are annotated, not the members.
  Mutex start_mu_;
  std::jthread thread_;
  std::unique_ptr<Connection> conn_;
  int wake_fd_ = -1;

  Mutex mu_;
  std::deque<Task> tasks_ VORY_GUARDED_BY(mu_);
  // Counts this object's selection only (a count shared with PRIMARY would take our own PRIMARY write
  // for a newer copy on the clipboard), on from one connection and one object to the next, so a number
  // noted before the X server went away or the layers were replaced is never handed out again.
  std::atomic<std::uint32_t>& seq_ = selection_count(selection_);
  bool stop_ VORY_GUARDED_BY(mu_) = false;
  bool dead_ VORY_GUARDED_BY(mu_) = false;

  // Owner thread only.
  std::uint8_t fixes_event_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, prop_ = 0, stamp_prop_ = 0, manager_ = 0,
             save_targets_ = 0;
  xcb_window_t window_ = 0;
  std::size_t chunk_ = 65536;
  std::uint32_t abandoned_ = 0;
  bool owned_ = false;
  xcb_timestamp_t own_time_ = 0;
  std::vector<ClipboardItem> items_;
  std::deque<std::pair<std::vector<ClipboardItem>, std::promise<std::uint32_t>>> stamp_waiters_;
  std::vector<std::pair<xcb_timestamp_t, std::promise<std::uint32_t>>> write_waiters_;
  std::deque<Incoming> incoming_;
  std::vector<Outgoing> outgoing_;
  std::optional<std::pair<std::promise<bool>, Clock::time_point>> hand_over_;
};

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard(std::optional<std::string> display, std::string selection) {
  return std::make_shared<X11Clipboard>(std::move(display), std::move(selection));
}

}  // namespace vory::platform
