#pragma once
// One running program per user: the first start holds a lock and listens on a unix socket; a later start
// hands its arguments and working folder over that socket to the first one and ends.
//
//   SingleInstance si(SingleInstance::default_socket_path(identifier));
//   if (!si.acquire({args, cwd})) return 0;          // the running one has them now
//   si.listen([&](SecondInstance s) { shell.post(...); });
//
// The socket lives in $XDG_RUNTIME_DIR (private to the user); only a peer of the same user is heard.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vory::shell {

struct SecondInstance {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

class SingleInstance {
 public:
  // Called on the listener's thread, once per later start.
  using Handler = std::function<void(SecondInstance)>;

  // Longest hand-over accepted; a longer one is refused whole.
  static constexpr std::size_t kMaxMessageBytes = 256 * 1024;

  explicit SingleInstance(std::filesystem::path socket_path);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True: this process is the first and now owns the socket. False: a running instance took `self`;
  // this process should end. Throws std::runtime_error when neither can be done (a folder that
  // cannot be made, a running instance that does not answer within `wait`).
  bool acquire(const SecondInstance& self, std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

  // Starts hearing later starts; after a successful acquire() only.
  void listen(Handler handler);
  // Stops hearing them (the handler is not called again); the socket stays taken until destruction,
  // so a start in between still finds this instance.
  void stop();

  // $XDG_RUNTIME_DIR/<identifier>.sock; without XDG_RUNTIME_DIR a private folder of the user under /tmp.
  static std::filesystem::path default_socket_path(std::string_view identifier);

 private:
  void take_one(int fd);

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  Handler handler_;
  std::jthread thread_;
};

}  // namespace vory::shell
