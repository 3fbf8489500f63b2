// A child process whose standard input stays open, so a test can ask, read the answer and ask again.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/platform/credential_store.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"

extern char** environ;

namespace vory::desktop::test {

// Replaces variables of the test's environment; a variable mapped to nothing is removed.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  Child(const std::vector<std::string>& argv_s, const EnvOverrides& env_overrides) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> args = argv_s;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (!env_overrides.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides)
      if (v) env_s.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }

  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  ssize_t write_raw(const std::string& data) { return ::write(in_, data.data(), data.size()); }

  void send(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // The next line of standard output, or nothing once `limit` has passed or the output has ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    std::optional<std::string_view> line = next_line(limit);
    if (!line) return std::nullopt;
    return std::string(*line);
  }

  // The same line as a view into the child's buffer, valid until the next read. The assistant's
  // benchmark reads megabytes of events through here and must not time its own copies along with the
  // program: whole pipefuls are read straight into the buffer and each byte is searched once.
  std::optional<std::string_view> next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const void* nl = size_ > scanned_ ? std::memchr(buffer_.get() + scanned_, '\n', size_ - scanned_) : nullptr;
      if (nl) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get());
        const std::string_view line(buffer_.get() + start_, end - start_);
        start_ = scanned_ = end + 1;
        return line;
      }
      scanned_ = size_;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        drain_err();
        return std::nullopt;
      }
      // Standard error is read when it has something, so a chatty child never blocks on it; while
      // lines stream in, each one costs this poll and one read.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_ended_ ? -1 : err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      if (fds[1].revents != 0) drain_err();
      if (fds[0].revents == 0) continue;
      // The lines already handed out are dropped once per read; the rest of a line moves to the front.
      constexpr std::size_t kPipeful = 64 * 1024;
      if (start_ > 0) std::memmove(buffer_.get(), buffer_.get() + start_, size_ - start_);
      size_ -= start_;
      scanned_ -= start_;
      start_ = 0;
      if (capacity_ < size_ + kPipeful) {
        capacity_ = std::max(2 * capacity_, size_ + kPipeful);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity_);
        if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
        buffer_ = std::move(grown);
      }
      ssize_t n = ::read(out_, buffer_.get() + size_, kPipeful);
      if (n <= 0) return std::nullopt;
      size_ += static_cast<std::size_t>(n);
    }
  }

  // Ends standard input, then reads standard output to its end (within `limit`) and waits for the
  // exit code; -1 when the child had to be killed.
  int finish_reading(std::string& out, std::chrono::seconds limit) {
    ::close(in_);
    in_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    out = size_ > start_ ? std::string(buffer_.get() + start_, size_ - start_) : std::string();
    size_ = start_ = scanned_ = 0;
    for (;;) {
      drain_err();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the child did not end";
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    drain_err();  // the child has ended: what it wrote is all in the pipe
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends standard input and waits for the exit code (-1 when it had to be killed).
  int finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    ::close(in_);
    in_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      drain_err();
      char buf[4096];
      while (::read(out_, buf, sizeof buf) > 0) {}
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waited_ = true;
    drain_err();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& err() const { return err_text_; }

 private:
  void drain_err() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<size_t>(n));
    if (n == 0) err_ended_ = true;
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::unique_ptr<char[]> buffer_;  // standard output read and not yet handed out: size_ of capacity_ bytes
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t start_ = 0;    // where the next line of buffer_ begins
  std::size_t scanned_ = 0;  // buffer_ holds no line break between start_ and here
  std::string err_text_;
  bool err_ended_ = false;  // standard error has reached its end
};

struct Finished {
  int exit_code = -1;  // -1: killed or did not end
  std::string out;
  std::string err;
};

// Runs the child with all of `input` on its standard input and collects what it writes. The limit
// bounds a run that hangs; the program normally ends in milliseconds.
inline Finished run_once(const std::vector<std::string>& argv, const std::string& input, const EnvOverrides& env,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  Finished f;
  Child child(argv, env);
  if (!child.started()) {
    ADD_FAILURE() << "cannot start " << argv.front();
    return f;
  }
  if (!input.empty()) {
    const ssize_t written = child.write_raw(input);
    EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
  }
  f.exit_code = child.finish_reading(f.out, limit);
  f.err = child.err();
  return f;
}

// The command line that runs `program --headless` inside a D-Bus session of its own, with an unlocked
// gnome-keyring that holds $TOKEN as the program's sign-in (the environment gives TOKEN and VORY). When
// the program has ended, the script says on standard error whether the keyring still holds a token.
inline std::vector<std::string> keyring_session_argv(const std::string& schema, const std::string& service,
                                                     const std::string& account) {
  const std::string where = "xdg:schema '" + schema + "' service '" + service + "' account '" + account + "'";
  const std::string script =
      "printf keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\n"
      "printf %s \"$TOKEN\" | secret-tool store --label=Vory " +
      where +
      " || exit 91\n"
      "\"$VORY\" --headless\n"
      "rc=$?\n"
      "if secret-tool lookup " +
      where +
      " >/dev/null 2>&1; then echo 'keyring: token kept' >&2; "
      "else echo 'keyring: token gone' >&2; fi\n"
      "exit $rc\n";
  return {"dbus-run-session", "--", "sh", "-c", script};
}

// The environment of a headless run that is not signed in: `home` as its home and data folders, no
// display, no D-Bus session (so no keyring to sign in from), and every backend address a closed local
// port.
inline EnvOverrides unsigned_headless_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"VORY_API_URL", "http://127.0.0.1:9"},
          {"VORY_WEB_URL", "http://127.0.0.1:9"},
          {"VORY_CHAT_API_URL", "http://127.0.0.1:9"},
          {"VORY_STREAM_URL", "ws://127.0.0.1:9"},
          {"VORY_AUTH_URL", "http://127.0.0.1:9"},
          {"VORY_UPDATE_FEED_URL", "https://127.0.0.1:9/desktop"}};
}

// `vory --headless` (VORY_EXECUTABLE) in its own D-Bus session whose unlocked keyring holds `token` as the
// program's sign-in, with `home` as its home and data folders, `api` as every backend address and
// `stream` as the meeting stream. `extra` adds or replaces variables. After the program ends, standard
// error says whether the keyring still holds a token.
// The environment of a keyring session script (see keyring_session_argv): `home` as its home, data and
// runtime folders (made here), TOKEN and VORY for the script, `api` as every backend address and `stream`
// as the meeting stream.
inline EnvOverrides keyring_session_env(const std::filesystem::path& home, const std::string& token,
                                        const std::string& api, const std::string& stream) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"TOKEN", token},
      {"VORY", VORY_EXECUTABLE},
      {"VORY_API_URL", api},
      {"VORY_AUTH_URL", api},
      {"VORY_WEB_URL", api},
      {"VORY_CHAT_API_URL", api},
      {"VORY_STREAM_URL", stream},
      // The update check finds no feed instead of asking the real download host.
      {"VORY_UPDATE_FEED_URL", "https://127.0.0.1:9/desktop"},
  };
}

inline Child start_signed_in(const std::filesystem::path& home, const std::string& token, const std::string& api,
                             const std::string& stream, const EnvOverrides& extra = {}) {
  EnvOverrides env = keyring_session_env(home, token, api, stream);
  for (const auto& [name, value] : extra) env[name] = value;
  const std::string app(vory::platform::kApplicationIdentifier);
  return Child(keyring_session_argv(app + ".Credential", app, std::string(vory::platform::kSessionTokenAccount)), env);
}

// Sends one command and reads lines until its answer; the events read meanwhile are kept.
class Driver {
 public:
  explicit Driver(Child& child) : child_(child) {}

  // `quiet` is how long the program may say nothing at all before the answer counts as missing.
  nlohmann::ordered_json ask(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                             std::chrono::seconds quiet = std::chrono::seconds(30)) {
    const int id = ++last_id_;
    child_.send(nlohmann::ordered_json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    for (;;) {
      std::optional<std::string> line = child_.read_line(quiet);
      if (!line) {
        ADD_FAILURE() << "no answer to " << cmd << "\n" << child_.err();
        return nlohmann::ordered_json();
      }
      nlohmann::ordered_json value = nlohmann::ordered_json::parse(*line, nullptr, false);
      if (!value.is_object()) continue;
      if (value.contains("event")) {
        events.push_back(value);
        continue;
      }
      if (value.value("id", 0) == id) return value;
    }
  }

  // Reads lines until an event of that name arrives or `limit` passes.
  bool wait_event(const std::string& name, std::chrono::seconds limit) {
    return wait_event_where([&](const nlohmann::ordered_json& e) { return e["event"] == name; }, limit);
  }

  // The same for an event of that name with that payload. An event goes to every window, so the other
  // windows' copies of an earlier one may still come in after the first copy was waited for.
  bool wait_event(const std::string& name, const nlohmann::ordered_json& payload, std::chrono::seconds limit) {
    return wait_event_where(
        [&](const nlohmann::ordered_json& e) { return e["event"] == name && e["payload"] == payload; }, limit);
  }

  template <typename Pred>
  bool wait_event_where(Pred&& wanted, std::chrono::seconds limit) {
    for (const nlohmann::ordered_json& e : events)
      if (wanted(e)) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = child_.read_line(std::chrono::seconds(1));
      if (!line) continue;
      nlohmann::ordered_json value = nlohmann::ordered_json::parse(*line, nullptr, false);
      if (!value.is_object() || !value.contains("event")) continue;
      events.push_back(value);
      if (wanted(value)) return true;
    }
    return false;
  }

  // Keeps reading for `span`, as an outside tool would: a test that stops reading lets the program's
  // output pipe fill, and a full pipe holds up whichever of its threads writes the next line.
  void read_for(std::chrono::seconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = child_.read_line(std::chrono::seconds(1));
      if (!line) continue;
      nlohmann::ordered_json value = nlohmann::ordered_json::parse(*line, nullptr, false);
      if (value.is_object() && value.contains("event")) events.push_back(value);
    }
  }

  // Asks for the snapshot until the program is signed in with its meeting stream up (or 20 s pass).
  bool wait_signed_in_and_streaming() {
    return vory::testing::eventually(
        [&] {
          nlohmann::ordered_json snap = ask("snapshot");
          return snap["ok"]["auth"]["status"] == "signed_in" && snap["ok"]["recording"]["stream_connected"] == true;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
  }

  std::vector<nlohmann::ordered_json> events;

 private:
  Child& child_;
  int last_id_ = 0;
};

// The living children of a process, from /proc (zombies left out).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A file's whole content; empty when it can't be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// Writes the file whole, making its folders first.
inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The rows a query with one text parameter gives from the program's database, every column as text
// (NULL as ""); nothing when the file can't be opened.
inline std::vector<std::vector<std::string>> db_rows(const std::filesystem::path& db, const std::string& sql,
                                                     const std::string& param) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The running program may hold the database for a moment (a checkpoint); a read then waits for it
    // instead of reading as no rows.
    sqlite3_busy_timeout(handle, 10'000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &q, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(q, 1, param.c_str(), -1, SQLITE_TRANSIENT);
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(q)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
          const unsigned char* text = sqlite3_column_text(q, c);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
      }
      if (step != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(handle) << " reading " << sql;
    } else {
      ADD_FAILURE() << sqlite3_errmsg(handle) << " in " << sql;
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(handle);
  return rows;
}

}  // namespace vory::desktop::test
