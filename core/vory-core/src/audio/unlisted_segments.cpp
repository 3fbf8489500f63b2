#include "audio/unlisted_segments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "audio/ogg_pages.h"
#include "audio/segments.h"
#include "store/sessions.h"
#include "vory/base/error.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

constexpr std::string_view kTarget = "vory_core::runtime";

// The rows a session has, by index.
std::map<std::int64_t, SegmentRow> segment_rows(Store& store, const std::string& session_id) {
  std::map<std::int64_t, SegmentRow> rows;
  auto lock = store.lock();
  auto q = lock.db().query("SELECT idx,start_ms,duration_ms FROM segment WHERE session_id=?1 ORDER BY idx");
  q.bind(1, session_id);
  while (q.step()) {
    SegmentRow r;
    r.idx = q.int64(0);
    r.start_ms = q.int64(1);
    r.duration_ms = q.int64(2);
    rows[r.idx] = r;
  }
  return rows;
}

// The segment files of a session's folder, by index.
std::map<std::uint32_t, std::filesystem::path> segment_files(const std::filesystem::path& folder) {
  static const std::regex kName(R"(seg-(\d{5,10})\.opus)");
  std::map<std::uint32_t, std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const auto& entry : it) {
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !std::regex_match(name, m, kName)) continue;
    const unsigned long long idx = std::stoull(m[1].str());
    if (idx > 0xFFFF'FFFFull) continue;
    files[static_cast<std::uint32_t>(idx)] = entry.path();
  }
  return files;
}

// Puts the mended bytes in place of the file: written beside it, synced, then renamed over it, so a crash
// during the mend leaves either the old file or the new one.
void replace_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::path tmp = path;
  tmp += ".mend";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(fmt::format("create {}: {}", tmp.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw Error(fmt::format("write {}: {}", tmp.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = synced != 0 ? err : errno;
    ::unlink(tmp.c_str());
    throw Error(fmt::format("replace {}: {}", path.string(), std::strerror(e)));
  }
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void register_unlisted_segments(Store& store) {
  std::vector<SessionRow> sessions;
  try {
    sessions = store_list_sessions(store);
  } catch (const std::exception& e) {
    log::warn(kTarget, "looking for segment files without a row: {}", e.what());
    return;
  }
  for (const SessionRow& session : sessions) {
    if (session.dir.empty()) continue;
    const std::map<std::uint32_t, std::filesystem::path> files = segment_files(std::filesystem::path(session.dir));
    if (files.empty()) continue;

    std::map<std::int64_t, SegmentRow> rows;
    try {
      rows = segment_rows(store, session.id);
    } catch (const std::exception& e) {
      log::warn(kTarget, "reading the segment rows of {}: {}", session.id, e.what());
      continue;
    }

    for (const auto& [idx, path] : files) {
      if (rows.count(idx)) continue;
      std::ifstream in(path, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) continue;
      // A segment a crash cut off keeps its audio up to the last whole page (about a second before the
      // crash); one without a single audio page holds nothing and goes.
      if (!ogg_summarise(bytes).complete) {
        const std::size_t before_bytes = bytes.size();
        std::error_code ec;
        if (!ogg_end_at_last_page(bytes)) {
          // Only a file the writer began (empty, or our pages) is ours to remove.
          if (bytes.empty() || (bytes.size() >= 4 && std::memcmp(bytes.data(), "OggS", 4) == 0)) {
            log::warn(kTarget, "segment {} of session {} holds no audio; removing it", idx, session.id);
            std::filesystem::remove(path, ec);
          }
          continue;
        }
        try {
          replace_file(path, bytes);
        } catch (const std::exception& e) {
          log::error(kTarget, "mending segment {} of session {}: {}", idx, session.id, e.what());
          continue;
        }
        log::warn(kTarget, "segment {} of session {} was cut off; kept {} of its {} bytes", idx, session.id,
                  bytes.size(), before_bytes);
      }
      const OggSummary summary = ogg_summarise(bytes);
      if (!summary.complete || summary.last_granule < summary.pre_skip) continue;
      SegmentInfo info;
      info.idx = idx;
      info.path = path;
      info.bytes = bytes.size();
      info.duration_ms = (summary.last_granule - summary.pre_skip) * 1000 / kSegmentSampleRate;
      // The file does not say where it starts in the recording: right after the segment before it.
      auto before = rows.lower_bound(idx);
      if (before != rows.begin()) {
        --before;
        info.start_ms = before->second.start_ms + before->second.duration_ms;
      }
      try {
        info.sha256 = sha256_hex(bytes);
        store_put_segment(store, session.id, info);
        log::warn(kTarget, "segment {} of session {} had no row; registered it for upload", idx, session.id);
        SegmentRow r;
        r.idx = idx;
        r.start_ms = info.start_ms;
        r.duration_ms = static_cast<std::int64_t>(info.duration_ms);
        rows[idx] = r;
      } catch (const std::exception& e) {
        log::error(kTarget, "segment row: {}", e.what());
      }
    }
  }
}

}  // namespace vory::core
