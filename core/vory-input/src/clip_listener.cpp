#include "clip_listener.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "clipboard.h"
#include "layers.h"
#include "text/text.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/utf8.h"

namespace vory::input {
namespace {

constexpr std::string_view kLogTarget = "vory_input::win::clipboard";
// What password managers (KeePassXC among them) and the program's hidden writes put beside a secret.
constexpr std::string_view kSecretHint = "x-kde-passwordManagerHint";

struct HandlerSlot {
  Mutex mutex;
  ClipHandler handler VORY_GUARDED_BY(mutex);
};
HandlerSlot& handler_slot() {
  static HandlerSlot slot;
  return slot;
}

bool has_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = utf8::decode_at(s, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (utf8::is_white_space(*c)) return true;
  }
  return false;
}

// An http or https address as a browser's URL parser takes it: for these schemes any run of slashes or
// backslashes after the colon leads to the host ("http:example.com" has the host example.com), and the
// address fails only on an empty or malformed host or a port that is not a number up to 65535.
bool is_web_link(std::string_view trimmed) {
  if (trimmed.empty() || has_white_space(trimmed)) return false;
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = vory::ascii_lower(trimmed.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = trimmed.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else {
    if (const std::size_t p = host.rfind(':'); p != std::string_view::npos) {
      port = host.substr(p + 1);
      host = host.substr(0, p);
    }
    // Forbidden in a domain: controls and these marks (white space was refused above).
    if (host.empty() || host.find_first_of("<>[]^|%:") != std::string_view::npos) return false;
    for (unsigned char c : host)
      if (c < 0x20 || c == 0x7f) return false;
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (!port.empty() && std::stoul(std::string(port.substr(0, 6))) > 65535) return false;
  return true;
}

std::string_view cut_trailing_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t lines_ending_in_semicolon(std::string_view text) {
  return clip_count_lines(text, [](std::string_view line) { return cut_trailing_blanks(line).ends_with(';'); });
}

bool shebang(std::string_view text) {
  if (!text.starts_with("#!")) return false;
  std::size_t pos = 2;
  while (pos < text.size()) {
    std::size_t p = pos;
    auto c = utf8::decode_at(text, p);
    if (!c || !utf8::is_white_space(*c)) break;
    pos = p;
  }
  return pos < text.size() && text[pos] == '/';
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;  // little-endian hosts only, like the formats themselves
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) utf8::append(out, static_cast<unsigned char>(ch));
  return out;
}

bool offered(const std::vector<std::string>& targets, std::string_view t) {
  return std::find(targets.begin(), targets.end(), t) != targets.end();
}

// A target's bytes; an empty one counts as absent.
std::optional<std::string> read_target(platform::Clipboard& c, const std::vector<std::string>& targets,
                                       std::string_view t) {
  if (!offered(targets, t)) return std::nullopt;
  auto bytes = c.read_at_most(std::string(t), kClipReadLimit);
  if (bytes && bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<ClipSkipReason> source_reason(const std::optional<FrontmostApp>& source, std::uint32_t self_pid) {
  if (auto r = clipfilter_is_excluded_app(source)) return r;
  if (source->pid && *source->pid == self_pid) return ClipSkipReason::ExcludedApp;
  return std::nullopt;
}

std::optional<ClipChange> skipped(ClipSkipReason reason) {
  log::debug(kLogTarget, "vory-input: clipboard change skipped: {}", clip_skip_reason_name(reason));
  return std::nullopt;
}

}  // namespace

std::size_t clip_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

ClipKind clip_text_kind(std::string_view text) {
  if (is_web_link(core::trim_unicode(text))) return ClipKind::Link;
  if (shebang(text)) return ClipKind::Code;
  const bool brace = text.find_first_of("{}") != std::string_view::npos;
  const bool line_feed = text.find('\n') != std::string_view::npos;
  if (brace && line_feed) return ClipKind::Code;
  if (brace && cut_trailing_blanks(text).ends_with(';') && clip_code_score(text) >= 1) return ClipKind::Code;
  if (line_feed && !brace && (clip_code_score(text) >= 2 || lines_ending_in_semicolon(text) >= 2))
    return ClipKind::Code;
  return ClipKind::Text;
}

std::optional<std::string> bmp_from_dib(std::string_view dib) {
  if (dib.size() < 40 || dib.size() > 0xFFFFFFFFu - 14) return std::nullopt;
  const std::uint32_t header = le32(dib, 0);
  if (header < 12 || header > dib.size()) return std::nullopt;
  std::uint16_t bits;
  std::memcpy(&bits, dib.data() + 14, 2);
  const std::uint32_t compression = le32(dib, 16);
  std::uint64_t palette = 0;
  if (bits <= 8) {
    const std::uint32_t used = le32(dib, 32);
    palette = 4ull * (used != 0 ? used : (1ull << bits));
  }
  std::uint64_t offset = 14ull + header + palette;
  if (compression == 3 && header == 40) offset += 12;  // the three colour masks follow a short header
  std::string out = "BM";
  put_le32(out, static_cast<std::uint32_t>(dib.size() + 14));
  put_le32(out, 0);
  put_le32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, 0xFFFFFFFFu)));
  out.append(dib);
  return out;
}

std::optional<ClipChange> clipboard_read_change(const ClipReadContext& ctx, const platform::ClipboardChange& change) {
  if (change.ours || clipboard_is_own_write(change.sequence)) return std::nullopt;
  platform::Clipboard& c = ctx.clipboard;
  ClipChange out;
  try {
    const std::vector<std::string> targets = c.targets();
    if (offered(targets, kSecretHint)) {
      auto hint = c.read_at_most(std::string(kSecretHint), 64);
      if (hint && core::trim_unicode(*hint) == "secret") {
        log::debug(kLogTarget, "vory-input: clipboard change skipped: excluded by format");
        return std::nullopt;
      }
    }
    if (auto t = read_target(c, targets, "UTF8_STRING")) {
      out.text = utf8::make_valid(*t);
    } else if (auto u = read_target(c, targets, "text/plain;charset=utf-8")) {
      out.text = utf8::make_valid(*u);
    } else if (auto l = read_target(c, targets, "STRING")) {
      out.text = latin1_to_utf8(*l);
    } else if (auto png = read_target(c, targets, "image/png")) {
      out.image = std::move(png);
    } else if (auto bmp = read_target(c, targets, "image/bmp")) {
      // Usually a whole BMP file; a bare bitmap without the file header gets one.
      out.image = bmp->starts_with("BM") ? std::move(bmp) : bmp_from_dib(*bmp);
      out.image_is_dib = out.image.has_value();
    }
  } catch (const platform::ClipboardTooLarge&) {
    return skipped(ClipSkipReason::TooLarge);
  } catch (const platform::ClipboardError&) {
    return std::nullopt;  // a busy or vanished owner: nothing to record
  }
  // Read after a later copy took over, the content may be that copy's, which gets its own turn.
  try {
    if (c.sequence() != change.sequence) return std::nullopt;
  } catch (const platform::ClipboardError&) {
    return std::nullopt;
  }
  if (ctx.foreground != nullptr) out.source = frontmost_app(*ctx.foreground, false);
  if (!out.text && !out.image) return std::nullopt;
  if (out.text) {
    if (core::trim_unicode(*out.text).empty()) return skipped(ClipSkipReason::Empty);
    if (clip_code_points(*out.text) > kClipTextLimit) return skipped(ClipSkipReason::TooLarge);
    if (auto r = source_reason(out.source, ctx.self_pid)) return skipped(*r);
    out.kind = clip_text_kind(*out.text);
  } else {
    if (out.image->size() > kClipReadLimit) return skipped(ClipSkipReason::TooLarge);
    if (auto r = source_reason(out.source, ctx.self_pid)) return skipped(*r);
    out.kind = ClipKind::Image;
  }
  out.at_ms = std::max<std::int64_t>(ctx.now_ms, 0);
  return out;
}

void clipboard_handler_install(ClipHandler handler) {
  HandlerSlot& slot = handler_slot();
  MutexLock lock(slot.mutex);
  if (slot.handler) throw Error("a clipboard watcher is already running");
  slot.handler = std::move(handler);
}

void clipboard_handler_clear() {
  HandlerSlot& slot = handler_slot();
  MutexLock lock(slot.mutex);
  slot.handler = nullptr;
}

void clipboard_handler_call(ClipChange change) {
  HandlerSlot& slot = handler_slot();
  MutexLock lock(slot.mutex);
  if (slot.handler) slot.handler(std::move(change));
}

RunningClipboardListener::RunningClipboardListener(std::shared_ptr<platform::Clipboard> clipboard,
                                                   std::shared_ptr<platform::ClipboardChangeFeed> feed,
                                                   std::jthread thread)
    : clipboard_(std::move(clipboard)), feed_(std::move(feed)), thread_(std::move(thread)) {}

RunningClipboardListener::~RunningClipboardListener() {
  if (thread_.joinable()) clipboard_listener_stop(*this);
}

RunningClipboardListener clipboard_listener_start(ClipHandler handler) {
  clipboard_handler_install(std::move(handler));
  try {
    InputLayers layers = input_layers();
    if (!layers.clipboard) throw Error("the clipboard is not available");
    std::shared_ptr<platform::ClipboardChangeFeed> feed;
    try {
      feed = layers.clipboard->watch();
    } catch (const platform::ClipboardError& e) {
      throw Error(e.what());
    }
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::jthread thread =
        spawn_named("vory-input-clipboard", [clipboard = layers.clipboard, foreground = layers.foreground, feed, self] {
          while (auto change = feed->next()) {
            const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            try {
              auto read = clipboard_read_change({*clipboard, foreground.get(), self, now}, *change);
              if (read) clipboard_handler_call(std::move(*read));
            } catch (...) {
              log::warn_caught(kLogTarget, "vory-input: clipboard change");
            }
          }
        });
    return RunningClipboardListener(layers.clipboard, std::move(feed), std::move(thread));
  } catch (...) {
    clipboard_handler_clear();
    throw;
  }
}

void clipboard_listener_stop(RunningClipboardListener& listener) {
  if (listener.clipboard_ && listener.feed_) listener.clipboard_->unwatch(listener.feed_);
  if (listener.thread_.joinable()) listener.thread_.join();
  listener.feed_.reset();
  listener.clipboard_.reset();
  clipboard_handler_clear();
}

}  // namespace vory::input
