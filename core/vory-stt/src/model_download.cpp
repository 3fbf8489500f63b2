#include "model_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "model_loader.h"
#include "vory/base/env.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include <vory/base/ascii.h>

namespace vory::stt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "vory_stt::models";
constexpr std::string_view kEngineLog = "vory_stt::engine";
// Redirects are followed (the hub sends files from a content host), but not without end.
constexpr long kMaxRedirects = 10;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::error_code last_errno() { return {errno, std::generic_category()}; }

void record_progress(EngineShared& shared, std::uint64_t done, ModelId model, std::uint64_t total) {
  MutexLock lock(shared.status_mutex);
  shared.status.download_done_bytes = done;
  shared.status.download_model = model_index(model);
  shared.status.download_total_bytes = total;
}

bool is_canceled(const SttError& e) { return e.kind() == SttError::Kind::Canceled; }

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasy {
  CURL* handle = nullptr;
  ~CurlEasy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

// The causes our client reports besides curl's own texts, so that failures read by their kind.
std::optional<std::string> curl_cause(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns lookup failed";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "tls handshake failed";
    default:
      return std::nullopt;
  }
}

HttpClientError curl_error(CURLcode code, const char* errbuf) {
  HttpClientError error;
  error.chain.emplace_back(curl_easy_strerror(code));
  if (auto cause = curl_cause(code)) error.chain.push_back(*cause);
  if (errbuf != nullptr && errbuf[0] != '\0' && error.chain.front() != errbuf) error.chain.emplace_back(errbuf);
  error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  return error;
}

// A Content-Range value the piece can be appended with: visible ASCII (and tab), "bytes ", then the
// first byte asked for.
bool content_range_matches(std::string_view value, std::uint64_t have) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  constexpr std::string_view kPrefix = "bytes ";
  if (value.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = value.substr(kPrefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  std::string_view digits = rest.substr(0, dash);
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), first);
  return ec == std::errc() && end == digits.data() + digits.size() && first == have;
}

// One attempt at one piece: a ranged GET whose body is appended to the ".partial".
class PieceAttempt {
 public:
  PieceAttempt(EngineShared& shared, const ModelsFolder& folder, ModelId id, std::string_view url, std::uint64_t have,
               std::uint64_t base, std::uint64_t total)
      : shared_(shared),
        folder_(folder),
        id_(id),
        url_(url),
        host_(models_error_host(url)),
        have_(have),
        base_(base),
        total_(total),
        size_(folder.entry(id).size_bytes) {}

  void run(CURL* curl, std::uint64_t last_byte) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string range = fmt::format("{}-{}", have_, last_byte);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &PieceAttempt::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &PieceAttempt::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &PieceAttempt::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_ = curl;

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (canceled_) throw SttError::canceled();
    if (failure_) throw *failure_;
    if (rc != CURLE_OK) {
      // Once the head is in, the failure is the body's: a broken or stalled connection.
      if (head_checked_ || head_done_) {
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw SttError::network(host_, fmt::format("the connection failed ({})", text));
      }
      throw models_describe_error(url_, curl_error(rc, errbuf));
    }
    if (!head_checked_) {
      check_head();
      if (failure_) throw *failure_;
      // A 200 or 206 without a single byte: counted as a failed attempt, so the same range is not
      // asked for again at once, and without touching what is already on disk.
      throw SttError::network(host_, "the server sent an empty answer");
    }
    std::FILE* raw = file_.release();
    if (raw != nullptr && std::fclose(raw) != 0) throw SttError::file(last_errno());
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<PieceAttempt*>(user);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a redirect or an interim answer): its headers replace the earlier ones.
      self->headers_.clear();
      self->head_done_ = false;
    } else if (line == "\r\n" || line == "\n") {
      self->head_done_ = true;
    } else {
      self->headers_.emplace_back(line);
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<PieceAttempt*>(user);
    const std::size_t n = size * count;
    return self->body(data, n) ? n : 0;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<PieceAttempt*>(user);
    // A shutdown ends a wait for the network at once instead of after the wait limit.
    if (self->shared_.stopping.stop_requested()) {
      self->canceled_ = true;
      return 1;
    }
    return 0;
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const std::string& line : headers_) {
      auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (ascii_lower(std::string_view(line).substr(0, colon)) != ascii_lower(name)) continue;
      std::string_view value = std::string_view(line).substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
    return std::nullopt;
  }

  // Decides by the status code what to do with the body; sets failure_ or opens the file.
  void check_head() {
    head_checked_ = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      // The server ignored the range and sends the whole file.
      open_partial("wb", 0);
    } else if (status == 206) {
      auto range = header("Content-Range");
      if (!range || !content_range_matches(*range, have_)) {
        failure_ = SttError::network(host_, "the server sent a different part of the file than asked for");
        return;
      }
      open_partial("ab", have_);
    } else if (status == 407) {
      failure_ = SttError::network(host_, "the proxy needs a sign-in Vory can't give");
    } else {
      failure_ = SttError::network(host_, fmt::format("the server answered HTTP {}", status));
    }
  }

  void open_partial(const char* mode, std::uint64_t written) {
    file_.reset(std::fopen(folder_.partial_path(id_).c_str(), mode));
    if (!file_) {
      failure_ = SttError::file(last_errno());
      return;
    }
    // Unbuffered: every chunk goes to the file as it comes, so the ".partial" length is what arrived.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    written_ = written;
  }

  bool body(const char* data, std::size_t n) {
    if (failure_ || canceled_) return false;
    if (!head_checked_) {
      check_head();
      if (failure_) return false;
    }
    if (written_ + n > size_) {
      failure_ = SttError::network(host_, "the server sent more than the file's size");
      return false;
    }
    if (std::fwrite(data, 1, n, file_.get()) != n) {
      failure_ = SttError::file(last_errno());
      return false;
    }
    written_ += n;
    record_progress(shared_, base_ + written_, id_, total_);
    if (shared_.stopping.stop_requested()) {
      canceled_ = true;
      return false;
    }
    return true;
  }

  EngineShared& shared_;
  const ModelsFolder& folder_;
  ModelId id_;
  std::string url_;
  std::string host_;
  std::uint64_t have_;
  std::uint64_t base_;
  std::uint64_t total_;
  std::uint64_t size_;

  CURL* curl_ = nullptr;
  std::vector<std::string> headers_;  // of the latest response
  bool head_done_ = false;
  bool head_checked_ = false;
  FilePtr file_;
  std::uint64_t written_ = 0;
  std::optional<SttError> failure_;
  bool canceled_ = false;
};

std::uint64_t partial_length(const fs::path& partial) {
  std::error_code ec;
  auto n = fs::file_size(partial, ec);
  return ec ? 0 : n;
}

void piece_loop(EngineShared& shared, const ModelsFolder& folder, ModelId id, CURL* curl, const std::string& url,
                std::uint64_t base, std::uint64_t total) {
  const ModelEntry& entry = folder.entry(id);
  const fs::path partial = folder.partial_path(id);
  int failures = 0;
  for (;;) {
    const std::uint64_t have = partial_length(partial);
    record_progress(shared, base + have, id, total);
    if (have >= entry.size_bytes) return;
    if (shared.stopping.stop_requested()) throw SttError::canceled();
    const std::uint64_t last = std::min(have + kDownloadPieceBytes, entry.size_bytes) - 1;
    log::debug(kLog, "vory-stt: GET {} bytes={}-{}", models_error_host(url), have, last);
    try {
      PieceAttempt(shared, folder, id, url, have, base, total).run(curl, last);
      failures = 0;
    } catch (const SttError& e) {
      if (is_canceled(e)) throw;
      ++failures;
      log::warn(kLog, "vory-stt: download piece of {} failed ({}/{}): {}", entry.file, failures, kDownloadAttempts,
                e.message());
      if (failures >= kDownloadAttempts) throw;
      // The next attempt resumes from the ".partial" length, keeping what this one appended.
      shared.clock().sleep_for(kDownloadRetryPause, shared.stopping.get_token());
    }
  }
}

void configure_client(CURL* curl, const std::string& user_agent) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kDownloadConnectTimeout.count()));
  // No byte for the wait limit, while waiting for the head or for the next part of the body, ends the
  // attempt.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kDownloadWaitLimit.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadReadBytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
}

void finish_model(EngineShared& shared, ModelId id, std::uint64_t& base, std::uint64_t size, std::uint64_t total) {
  record_progress(shared, base + size, id, total);
  base += size;
}

// The models a run fetches or verifies: those of the voice-activity model, the language identifier and
// the chosen speech model whose receipt does not verify.
std::vector<ModelId> download_wanted(EngineShared& shared) {
  ModelId chosen;
  {
    MutexLock lock(shared.status_mutex);
    chosen = shared.status.chosen_model;
  }
  std::vector<ModelId> wanted;
  for (ModelId id : {ModelId::SileroVad, ModelId::LangId, chosen}) {
    if (!models_check_receipt(shared.config.models, id)) wanted.push_back(id);
  }
  return wanted;
}

// Without a pinned revision and digest nothing fetched (nor any file on disk) could ever verify.
SttError unpinned_error(const ModelEntry& entry) {
  return SttError::file(fmt::format("this build has no pinned revision and digest for {}", entry.file));
}

void download_run(EngineShared& shared) {
  const ModelsFolder& folder = shared.config.models;
  const std::stop_token cancel = shared.stopping.get_token();
  const std::vector<ModelId> wanted = download_wanted(shared);
  if (wanted.empty()) return;
  std::uint64_t total = 0;
  for (ModelId id : wanted) total += folder.entry(id).size_bytes;
  std::uint64_t base = 0;

  for (ModelId id : wanted) {
    const ModelEntry& entry = folder.entry(id);
    std::error_code ec;
    fs::create_directories(folder.dir, ec);
    if (ec) throw SttError::file(ec);

    if (models_check_receipt(folder, id)) {
      finish_model(shared, id, base, entry.size_bytes, total);
      continue;
    }

    // An installed file whose receipt went missing or stale is verified locally, not fetched again.
    const fs::path model = folder.model_path(id);
    if (fs::exists(model, ec)) {
      std::optional<SttError> invalid;
      try {
        models_hash_file(model, entry, cancel);
      } catch (const SttError& e) {
        if (is_canceled(e)) throw;
        invalid = e;
      }
      if (!invalid) {
        models_write_receipt(folder, id);
        finish_model(shared, id, base, entry.size_bytes, total);
        continue;
      }
      // The invalid file stays until the new one is renamed over it.
      log::warn(kLog, "vory-stt: {} on disk is invalid ({}); downloading a replacement", entry.file,
                invalid->message());
    }

    const fs::path partial = folder.partial_path(id);
    if (fs::exists(partial, ec)) {
      const std::uint64_t length = partial_length(partial);
      if (length > entry.size_bytes) {
        fs::remove(partial, ec);
        if (ec) throw SttError::file(ec);
      } else if (length == entry.size_bytes) {
        std::optional<SttError> invalid;
        try {
          models_install(folder, id, partial, cancel);
        } catch (const SttError& e) {
          if (is_canceled(e)) throw;
          invalid = e;
        }
        if (!invalid) {
          finish_model(shared, id, base, entry.size_bytes, total);
          continue;
        }
        log::warn(kLog, "vory-stt: complete partial of {} is invalid ({}); refetching", entry.file, invalid->message());
        fs::remove(partial, ec);
      }
    }

    // Without a pinned revision and digest nothing fetched could ever verify; say so before a single
    // byte is downloaded.
    if (!model_entry_pinned(entry)) throw unpinned_error(entry);

    const std::string url = models_download_url(shared.config.hub_base_url, entry);
    curl_global_once();
    CurlEasy client{curl_easy_init()};
    if (client.handle == nullptr) {
      throw models_describe_error(url, HttpClientError{{"the HTTP client could not be created"}, false});
    }
    configure_client(client.handle, shared.config.user_agent);
    piece_loop(shared, folder, id, client.handle, url, base, total);

    try {
      models_install(folder, id, partial, cancel);
    } catch (const SttError& e) {
      if (!is_canceled(e)) fs::remove(partial, ec);  // the next run fetches from byte 0
      throw;
    }
    base += entry.size_bytes;
  }
}

}  // namespace

std::string model_hub_base_url() { return env_or_default(kHubUrlEnv, kDefaultHubUrl, ""); }

std::string models_download_url(std::string_view hub_base_url, const ModelEntry& entry) {
  return fmt::format("{}/{}/resolve/{}/{}", hub_base_url, entry.repo, entry.revision, entry.file);
}

std::string models_error_host(std::string_view address) {
  auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return "the server";
  std::string_view rest = address.substr(scheme + 3);
  std::size_t end = std::min(rest.find('/'), rest.find("://"));
  return std::string(rest.substr(0, end));
}

SttError models_describe_error(std::string_view address, const HttpClientError& error) {
  std::string host = models_error_host(address);
  std::string chain;
  for (const std::string& text : error.chain) {
    if (!chain.empty()) chain += ": ";
    chain += text;
  }
  const std::string innermost = error.chain.empty() ? std::string() : error.chain.back();
  const std::string lower = ascii_lower(chain);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  std::string detail;
  if (error.timed_out) {
    detail = "the connection timed out";
  } else if (has({"certificate", "tls", "handshake", "x509", "unknownissuer"})) {
    detail = fmt::format("the certificate isn't trusted or the secure connection failed ({})", innermost);
  } else if (has({"dns", "failed to lookup", "nodename nor servname"})) {
    detail = "the name couldn't be looked up (DNS)";
  } else if (has({"proxy"})) {
    detail = fmt::format("the proxy refused ({})", innermost);
  } else {
    detail = fmt::format("the connection failed ({})", innermost);
  }
  return SttError::network(std::move(host), std::move(detail));
}

void models_download(EngineShared& shared) {
  std::optional<std::string> failure;
  bool canceled = false;
  try {
    download_run(shared);
  } catch (const SttError& e) {
    if (is_canceled(e)) {
      canceled = true;
    } else {
      failure = e.message();
    }
  } catch (const std::exception& e) {
    failure = SttError::file(e.what()).message();
  }
  if (failure) log::warn(kEngineLog, "vory-stt: model download failed: {}", *failure);
  {
    MutexLock lock(shared.status_mutex);
    shared.status.download_model = kNoModel;
    shared.status.download_running = false;
    if (failure) shared.status.last_error = *failure;
  }
  if (!failure && !canceled) engine_loader_start(shared);
}

std::optional<SttError> models_download_refusal(EngineShared& shared) {
  for (ModelId id : download_wanted(shared)) {
    const ModelEntry& entry = shared.config.models.entry(id);
    if (!model_entry_pinned(entry)) return unpinned_error(entry);
  }
  return std::nullopt;
}

std::optional<std::string> engine_download_start(EngineShared& shared) {
  // A run that could only fail is not started; its sentence goes where a failed run's would.
  if (std::optional<SttError> refusal = models_download_refusal(shared)) {
    log::warn(kEngineLog, "vory-stt: model download failed: {}", refusal->message());
    MutexLock lock(shared.status_mutex);
    if (!shared.status.download_running) shared.status.last_error = refusal->message();
    return refusal->message();
  }
  {
    MutexLock lock(shared.status_mutex);
    if (shared.status.download_running) return std::nullopt;
    shared.status.download_running = true;
    shared.status.last_error.reset();
  }
  auto not_running = [&shared] {
    MutexLock lock(shared.status_mutex);
    shared.status.download_running = false;
  };
  try {
    if (!shared.start_worker(EngineShared::Worker::Download, "vory-stt-download",
                             [&shared] { models_download(shared); })) {
      not_running();
    }
  } catch (const std::system_error& e) {
    not_running();
    log::error(kEngineLog, "vory-stt: spawn vory-stt download thread: {}", e.what());
    throw Error(fmt::format("spawn vory-stt download thread: {}", e.what()));
  }
  return std::nullopt;
}

}  // namespace vory::stt
