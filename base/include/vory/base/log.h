#pragma once
// The process logger.
//
//   vory::log::info("vory_core::runtime", "opened {} sessions", n);
//
// Lines look like "[2024-03-01][09:00:00][vory_core::runtime][INFO] opened 3 sessions", time in UTC.
// The maximum level is Info: debug() records are dropped. After init() records go to standard output
// (when asked) and to <log_dir>/<product_name>.log, which is kept below kMaxLogFileBytes by replacing it
// (see below). Before init() records are dropped, apart from what an active LogCapture collects.
// Thread-safe; every record is flushed to the file when written.
//
// Every record is one line: a message carries text from outside (headers, addresses, file names, window
// titles, server replies), so its control characters are written as escapes (see escape_controls) and
// no text can end a line early, begin a forged one or send a terminal its codes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vory::log {

enum class Level { error, warn, info, debug };

// "ERROR", "WARN", "INFO", "DEBUG"
std::string_view level_name(Level level);

// When a write would take the file past this size, the file is deleted and a new one begun, which
// receives the write; a file that already holds this much when the logger opens it is replaced the same
// way. There is only ever the one file.
inline constexpr std::size_t kMaxLogFileBytes = 2'000'000;

struct LogSettings {
  std::filesystem::path log_dir;  // created when missing; empty: no file
  std::string product_name;       // the file is <product_name>.log
  bool to_stdout = true;          // off for the headless driver, which owns standard output
};

// Makes the logger the process's logger (again: replaces the previous one). Throws vory::Error when the
// folder or the file cannot be opened.
void init(const LogSettings& settings);
bool initialized();
void flush();
// Flushes and closes the file; later records are dropped until init() runs again.
void shutdown();

// Whether a record of this level is written (Debug never is).
bool enabled(Level level);

// A record whose message is already formatted (its control characters escaped on the way).
void write(Level level, std::string_view target, std::string_view message);

// The text with every C0 control character, DEL, every C1 control character (U+0080 to U+009F) and the
// line and paragraph separators (U+2028, U+2029) in an escaped form: \0, \t, \n, \r by name, the other
// bytes as \xHH, the characters as \uHHHH. Everything else, backslashes and invalid UTF-8 included,
// stays as it is.
std::string escape_controls(std::string_view text);

// The line without its time stamps: "[target][LEVEL] message".
std::string format_tail(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
// The one way to go on past a failure: called inside a catch block, it writes at Warn what was being
// done and what the exception being handled says ("<context>: <what>"), so no failure passes unseen.
//
//   try { store_put_kv(store, key, value); }
//   catch (const std::exception&) { log::warn_caught(kTarget, "storing {}", key); }
void write_caught(std::string_view target, std::string_view context);
template <typename... Args>
void warn_caught(std::string_view target, fmt::format_string<Args...> context, Args&&... args) {
  write_caught(target, fmt::format(context, std::forward<Args>(args)...));
}
// Checked at compile time like the others, then dropped.
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  (void)target;
  (void)f;
  ((void)args, ...);
}

// Collects the records written while it lives (whether or not init() ran), for tests that check what was
// logged. Only records the logger accepts (Info and above) are collected.
class LogCapture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // Whether some record has this level and target and its message contains `text`.
  bool contains(Level level, std::string_view target, std::string_view text) const;
  // Waits (in real time, at most `timeout`) until contains(...) holds; for records written by other
  // threads.
  bool wait_for(Level level, std::string_view target, std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;  // the logger's view of a capture

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vory::log
