#include "vory/base/log.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "vory/base/error.h"
#include "vory/base/thread_annotations.h"

namespace vory::log {
namespace {

// One file, kept below a byte limit by starting it anew. Bug reports read this file, and a single file
// that is replaced (rather than rotated into numbered copies) keeps what the program leaves on disk
// bounded and predictable.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CappedFileSink(std::filesystem::path path, std::size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {
    std::error_code ec;
    const auto existing = std::filesystem::file_size(path_, ec);
    if (!ec && existing >= max_bytes_) {
      begin_new_file();
    } else {
      open_append();
    }
  }
  ~CappedFileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ + line.size() > max_bytes_) begin_new_file();
    if (file_ == nullptr) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      throw spdlog::spdlog_ex("cannot write the log file " + path_.string(), errno);
    }
    size_ += line.size();
    std::fflush(file_);
  }
  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  void open_append() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) throw Error("cannot open the log file " + path_.string());
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
  }
  void begin_new_file() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    file_ = std::fopen(path_.c_str(), "wb");
    size_ = 0;
    if (file_ == nullptr) throw spdlog::spdlog_ex("cannot create the log file " + path_.string(), errno);
  }

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

struct Global {
  Mutex mutex;
  std::shared_ptr<spdlog::logger> logger VORY_GUARDED_BY(mutex);
  std::vector<LogCapture::Impl*> captures VORY_GUARDED_BY(mutex);
};

Global& global() {
  static Global* g = new Global;  // never destroyed: threads may log during exit
  return *g;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

}  // namespace

struct LogCapture::Impl {
  mutable Mutex mutex;
  std::condition_variable added;
  std::vector<Record> records VORY_GUARDED_BY(mutex);

  bool has(Level level, std::string_view target, std::string_view text) const VORY_REQUIRES(mutex) {
    for (const Record& r : records) {
      if (r.level == level && r.target == target && r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "INFO";
}

void write_caught(std::string_view target, std::string_view context) {
  const std::exception_ptr caught = std::current_exception();
  const std::string what = caught ? describe_exception(caught) : std::string("no exception is being handled");
  write(Level::warn, target, fmt::format("{}: {}", context, what));
}

namespace {

unsigned char byte_at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// The length of a character written as \uHHHH at i, or 0: the C1 controls (U+0080 to U+009F), and the
// line and paragraph separators, which break lines in some viewers.
std::size_t wide_control_at(std::string_view text, std::size_t i) {
  const unsigned char c = byte_at(text, i);
  if (c == 0xC2 && byte_at(text, i + 1) >= 0x80 && byte_at(text, i + 1) <= 0x9F) return 2;
  if (c == 0xE2 && byte_at(text, i + 1) == 0x80 && (byte_at(text, i + 2) == 0xA8 || byte_at(text, i + 2) == 0xA9))
    return 3;
  return 0;
}

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || wide_control_at(text, i) != 0) return true;
  }
  return false;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const std::size_t n = wide_control_at(text, i); n != 0) {
      const unsigned code = n == 2 ? byte_at(text, i + 1) : 0x2000u + (byte_at(text, i + 2) - 0x80u);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0x0F];
      i += n - 1;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string format_tail(Level level, std::string_view target, std::string_view message) {
  return fmt::format("[{}][{}] {}", target, level_name(level), message);
}

void init(const LogSettings& settings) {
  std::vector<spdlog::sink_ptr> sinks;
  if (settings.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!settings.log_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(settings.log_dir, ec);
    if (ec) throw Error("cannot create the log folder " + settings.log_dir.string() + ": " + ec.message());
    const auto path = settings.log_dir / (settings.product_name + ".log");
    try {
      sinks.push_back(std::make_shared<CappedFileSink>(path, kMaxLogFileBytes));
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(std::string("cannot open the log file ") + path.string() + ": " + e.what());
    }
  }
  auto logger = std::make_shared<spdlog::logger>("vory", sinks.begin(), sinks.end());
  // The payload already holds "[target][LEVEL] message"; the pattern adds the UTC date and time.
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d][%H:%M:%S]%v", spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  std::shared_ptr<spdlog::logger> old;
  {
    MutexLock lock(global().mutex);
    old = std::exchange(global().logger, std::move(logger));
  }
  if (old) old->flush();
}

bool initialized() {
  MutexLock lock(global().mutex);
  return global().logger != nullptr;
}

void flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    MutexLock lock(global().mutex);
    logger = global().logger;
  }
  if (logger) logger->flush();
}

void shutdown() {
  std::shared_ptr<spdlog::logger> logger;
  {
    MutexLock lock(global().mutex);
    logger = std::move(global().logger);
  }
  if (logger) logger->flush();
}

bool enabled(Level level) {
  if (level == Level::debug) return false;
  MutexLock lock(global().mutex);
  return global().logger != nullptr || !global().captures.empty();
}

void write(Level level, std::string_view target, std::string_view raw) {
  if (level == Level::debug) return;
  // Escaped once, here, so the file, standard output and a capture all hold the same one-line text.
  std::string escaped;
  if (needs_escape(raw)) escaped = escape_controls(raw);
  const std::string_view message = escaped.empty() ? raw : std::string_view(escaped);
  std::shared_ptr<spdlog::logger> logger;
  {
    MutexLock lock(global().mutex);
    logger = global().logger;
    for (LogCapture::Impl* c : global().captures) {
      MutexLock clock(c->mutex);
      c->records.push_back({level, std::string(target), std::string(message)});
      c->added.notify_all();
    }
  }
  if (logger) {
    const std::string payload = format_tail(level, target, message);
    logger->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  }
}

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  MutexLock lock(global().mutex);
  global().captures.push_back(impl_.get());
}

LogCapture::~LogCapture() {
  MutexLock lock(global().mutex);
  auto& c = global().captures;
  std::erase(c, impl_.get());
}

std::vector<LogCapture::Record> LogCapture::records() const {
  MutexLock lock(impl_->mutex);
  return impl_->records;
}

bool LogCapture::contains(Level level, std::string_view target, std::string_view text) const {
  MutexLock lock(impl_->mutex);
  return impl_->has(level, target, text);
}

bool LogCapture::wait_for(Level level, std::string_view target, std::string_view text,
                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexUniqueLock lock(impl_->mutex);
  while (!impl_->has(level, target, text)) {
    if (impl_->added.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
      return impl_->has(level, target, text);
    }
  }
  return true;
}

}  // namespace vory::log
