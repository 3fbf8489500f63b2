#include "snapshots/slides.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "text/text.h"
#include "vory/base/base64.h"
#include "vory/base/log.h"

namespace vory::core {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(long double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<long double>(kMax)) return kMax;
  if (v <= static_cast<long double>(kMin)) return kMin;
  return static_cast<std::int64_t>(v);
}

// Seconds written right after `marker`, as milliseconds.
std::optional<std::int64_t> query_time(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + marker.size();
  while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
  const std::string digits(line.substr(at + marker.size(), end - at - marker.size()));
  if (digits.empty()) return std::nullopt;
  char* stop = nullptr;
  const long double secs = std::strtold(digits.c_str(), &stop);
  if (stop == digits.c_str()) return std::nullopt;
  return saturate(std::roundl(secs * 1000.0L));
}

std::optional<std::int64_t> whole_number(std::string_view t) {
  t = trim_unicode(t);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  long double v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return saturate(neg ? -v : v);
}

std::optional<std::int64_t> bracket_time(std::string_view line) {
  const std::size_t open = line.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = trim_unicode(line.substr(open + 1, close - open - 1));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = inner.find(':', start);
    parts.push_back(inner.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  long double secs = 0;
  for (std::string_view p : parts) {
    std::optional<std::int64_t> n = whole_number(p);
    if (!n) return std::nullopt;
    secs = secs * 60 + static_cast<long double>(*n);
  }
  return saturate(secs * 1000.0L);
}

std::string section_text(const NarrativeSection& s) {
  std::string joined;
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    if (i) joined += '\n';
    joined += s.lines[i];
  }
  std::string text(trim_unicode(joined));
  return text.empty() ? s.title : text;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

}  // namespace

std::optional<std::int64_t> heading_time_ms(std::string_view line) {
  if (auto t = query_time(line, "?t=")) return t;
  if (auto t = query_time(line, "&t=")) return t;
  return bracket_time(line);
}

std::vector<NarrativeSection> narrative_sections(const std::string& markdown) {
  std::vector<NarrativeSection> out;
  bool open = false;
  std::size_t start = 0;
  while (start <= markdown.size()) {
    std::size_t nl = markdown.find('\n', start);
    std::string_view line(markdown.data() + start, (nl == std::string::npos ? markdown.size() : nl) - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '#') {
      if (std::optional<std::int64_t> t = heading_time_ms(line)) {
        std::string_view title = line;
        while (!title.empty() && title[0] == '#') title.remove_prefix(1);
        std::string t_text(trim_unicode(title));
        if (t_text.starts_with("[")) {
          const std::size_t link = t_text.find("](");
          if (link != std::string::npos) {
            const std::size_t end = t_text.find(')', link + 2);
            if (end != std::string::npos) t_text = std::string(trim_unicode(std::string_view(t_text).substr(end + 1)));
          }
        }
        out.push_back({std::move(t_text), *t, {}});
        open = true;
      } else {
        open = false;
      }
    } else if (open) {
      out.back().lines.emplace_back(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> assign_sections(const std::vector<std::int64_t>& times,
                                         const std::vector<NarrativeSection>& sections) {
  std::vector<std::optional<std::pair<std::string, std::uint64_t>>> slots(times.size());
  for (const NarrativeSection& s : sections) {
    std::optional<std::size_t> best;
    std::uint64_t best_d = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      // Differences of saturated times stay exact in unsigned arithmetic.
      const std::uint64_t d = times[i] > s.at_ms
                                  ? static_cast<std::uint64_t>(times[i]) - static_cast<std::uint64_t>(s.at_ms)
                                  : static_cast<std::uint64_t>(s.at_ms) - static_cast<std::uint64_t>(times[i]);
      if (d > static_cast<std::uint64_t>(kSectionReachMs)) continue;
      if (!best || d < best_d) {
        best = i;
        best_d = d;
      }
    }
    if (!best) continue;
    auto& slot = slots[*best];
    if (slot && slot->second <= best_d) continue;
    slot = std::make_pair(section_text(s), best_d);
  }
  std::vector<std::string> out;
  for (auto& slot : slots) out.push_back(slot ? std::move(slot->first) : std::string());
  return out;
}

std::optional<std::string> slides_thumbnail(const fs::path& frame_path) {
  fs::path thumb = frame_path;
  thumb.replace_extension("thumb.jpg");
  std::optional<std::string> bytes = read_file(thumb);
  if (!bytes) {
    std::optional<std::string> frame = read_file(frame_path);
    if (!frame) return std::nullopt;
    try {
      const platform::Frame img = platform::image_decode(*frame);
      if (img.width <= kThumbWidth) {
        bytes = std::move(*frame);
      } else {
        const auto [w, h] = platform::frame_fit_width(img.width, img.height, kThumbWidth);
        bytes = platform::frame_to_jpeg(platform::frame_scale_area(img, w, h), 0, kThumbQuality);
      }
    } catch (const std::exception& e) {
      log::warn(kSlidesTarget, "snapshots: thumbnail {}: {}", frame_path.string(), e.what());
      return std::nullopt;
    }
    std::ofstream out(thumb, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  }
  return "data:image/jpeg;base64," + base64::encode(*bytes);
}

nlohmann::ordered_json meeting_slides(Snapshots* s, const std::string& id) {
  nlohmann::ordered_json reply;
  reply["slides"] = nlohmann::ordered_json::array();
  reply["narrative"] = nullptr;
  if (!s) return reply;
  std::vector<FrameRow> frames;
  std::int64_t started = 0;
  std::optional<std::string> markdown;
  s->with_store([&](sql::Database& db) {
    try {
      frames = frames_of_session(db, id);
    } catch (const std::exception&) {
      frames.clear();
    }
    try {
      started = session_started_at(db, id).value_or(0);
    } catch (const std::exception&) {
      log::warn_caught(kSlidesTarget, "snapshots: start of session {}", id);
    }
    try {
      if (std::optional<NarrativeRow> n = narrative_of_session(db, id)) markdown = n->markdown;
    } catch (const std::exception&) {
      log::warn_caught(kSlidesTarget, "snapshots: narrative of session {}", id);
    }
  });
  std::vector<std::string> texts(frames.size());
  if (markdown) {
    std::vector<std::int64_t> times;
    for (const FrameRow& f : frames) times.push_back(f.at_ms);
    texts = assign_sections(times, narrative_sections(*markdown));
  }
  const fs::path root = s->frames_dir();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!path_inside(frames[i].path, root)) continue;
    std::optional<std::string> src = slides_thumbnail(frames[i].path);
    if (!src) continue;
    nlohmann::ordered_json e;
    e["at_ms"] = saturate(static_cast<long double>(started) + frames[i].at_ms);
    e["offset_ms"] = frames[i].at_ms;
    e["src"] = std::move(*src);
    e["text"] = texts[i];
    reply["slides"].push_back(std::move(e));
  }
  if (markdown) {
    const std::string_view trimmed = trim_unicode(*markdown);
    if (!trimmed.empty()) reply["narrative"] = std::string(trimmed);
  }
  return reply;
}

}  // namespace vory::core
