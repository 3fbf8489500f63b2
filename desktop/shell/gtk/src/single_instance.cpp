#include "vory/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vory/base/log.h"
#include "vory/base/thread.h"

namespace vory::shell {

namespace {

constexpr std::string_view kTarget = "vory_shell::single_instance";
constexpr int kIoTimeoutMs = 2000;

std::runtime_error os_error(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("single-instance socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line break; false on a timeout, an error, or a line longer than `limit`.
bool read_line(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    if (const std::size_t nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out.size() <= limit;
    }
    if (out.size() > limit) return false;
  }
}

// Hands the arguments to a running instance; false when none answers on the socket.
bool hand_over(const std::filesystem::path& path, const SecondInstance& self) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error("socket");
  const sockaddr_un addr = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  set_timeouts(fd);
  const std::string message = nlohmann::json{{"args", self.args}, {"cwd", self.cwd}}.dump(
                                  -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                              "\n";
  std::string answer;
  const bool ok = write_all(fd, message) && read_line(fd, answer, 16) && answer == "ok";
  ::close(fd);
  return ok;
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {}

void SingleInstance::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (wake_fds_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_fds_[1], &c, 1);
  }
  thread_.join();
}

SingleInstance::~SingleInstance() {
  stop();
  for (int& fd : wake_fds_)
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

std::filesystem::path SingleInstance::default_socket_path(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  if (runtime && *runtime == '/') {
    dir = runtime;
  } else {
    dir = std::filesystem::path("/tmp") / ("vory-" + std::to_string(::getuid()));
  }
  return dir / (std::string(identifier) + ".sock");
}

bool SingleInstance::acquire(const SecondInstance& self, std::chrono::milliseconds wait) {
  const std::filesystem::path dir = socket_path_.parent_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error("cannot make " + dir.string());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw os_error("cannot read " + dir.string());
  // A folder another user made could hold a socket that is not ours.
  if (st.st_uid != ::getuid() || (st.st_mode & 0022) != 0)
    throw std::runtime_error(dir.string() + " is not private to this user");

  const std::string lock_path = socket_path_.string() + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw os_error("cannot open " + lock_path);
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // The first: a socket left by a crashed run is stale.
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw os_error("socket");
    const sockaddr_un addr = address_of(socket_path_);
    const mode_t old = ::umask(0177);
    const int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0) throw os_error("cannot bind " + socket_path_.string());
    if (::listen(listen_fd_, 8) != 0) throw os_error("listen");
    return true;
  }
  if (errno != EWOULDBLOCK) throw os_error("cannot lock " + lock_path);
  ::close(lock_fd_);
  lock_fd_ = -1;
  // Another instance holds the lock; it may still be binding its socket.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (hand_over(socket_path_, self)) return false;
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("the running instance does not answer on " + socket_path_.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::listen(Handler handler) {
  if (listen_fd_ < 0) throw std::logic_error("SingleInstance::listen without the socket");
  handler_ = std::move(handler);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw os_error("pipe");
  thread_ = spawn_named("vory-single-instance", [this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::error(kTarget, "poll: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          take_one(fd);
          ::close(fd);
        }
      }
    }
  });
}

void SingleInstance::take_one(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    log::warn(kTarget, "refused a hand-over from another user");
    return;
  }
  set_timeouts(fd);
  std::string line;
  if (!read_line(fd, line, kMaxMessageBytes)) {
    log::warn(kTarget, "dropped a hand-over that did not arrive whole");
    return;
  }
  const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  SecondInstance second;
  try {
    if (message.is_discarded() || !message.is_object()) throw std::invalid_argument("not an object");
    second.args = message.at("args").get<std::vector<std::string>>();
    second.cwd = message.at("cwd").get<std::string>();
  } catch (const std::exception&) {
    log::warn(kTarget, "dropped a hand-over that is not readable");
    return;
  }
  write_all(fd, "ok\n");
  if (handler_) handler_(std::move(second));
}

}  // namespace vory::shell
