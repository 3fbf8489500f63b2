#include "clipboard.h"

#include <deque>
#include <mutex>

#include "layers.h"
#include "vory/base/error.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/utf8.h"

namespace vory::input {
namespace {

struct Ring {
  Mutex mutex;
  std::deque<std::uint32_t> seqs VORY_GUARDED_BY(mutex);  // oldest first
};
Ring& ring() {
  static Ring r;
  return r;
}

std::string latin1_of(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = utf8::decode_at(text, pos);
    if (!c) {
      ++pos;
      out += '?';
      continue;
    }
    out += *c <= 0xFF ? static_cast<char>(*c) : '?';
  }
  return out;
}

// Runs a write on the installed clipboard and notes its sequence number; failures become vory::Error.
template <typename F>
void own_write(F&& write) {
  auto layer = clipboard_layer();
  std::uint32_t seq;
  try {
    seq = write(*layer);
  } catch (const platform::ClipboardError& e) {
    throw Error(e.what());
  }
  clipboard_note_own_write(seq);
}

}  // namespace

std::vector<platform::ClipboardItem> text_items(std::string_view text, bool hidden) {
  std::vector<platform::ClipboardItem> items{
      {"UTF8_STRING", std::string(text)},
      {"text/plain;charset=utf-8", std::string(text)},
      {"STRING", latin1_of(text)},
  };
  if (hidden) items.push_back({"x-kde-passwordManagerHint", "secret"});
  return items;
}

void clipboard_put_text(std::string_view text, bool hidden) {
  own_write([&](platform::Clipboard& c) { return c.write(text_items(text, hidden)); });
}

void clipboard_put_png(std::string png, std::optional<std::string> bmp) {
  std::vector<platform::ClipboardItem> items{{"image/png", std::move(png)}};
  if (bmp && bmp->size() >= 15 && (*bmp)[0] == 'B' && (*bmp)[1] == 'M') items.push_back({"image/bmp", std::move(*bmp)});
  own_write([&](platform::Clipboard& c) { return c.write(std::move(items)); });
}

void clipboard_put_items(std::vector<platform::ClipboardItem> items) {
  own_write([&](platform::Clipboard& c) { return c.write(std::move(items)); });
}

void clipboard_note_own_write(std::uint32_t sequence) {
  MutexLock lock(ring().mutex);
  auto& q = ring().seqs;
  if (q.size() >= kOwnWritesKept) q.pop_front();
  q.push_back(sequence);
}

bool clipboard_is_own_write(std::uint32_t sequence) {
  MutexLock lock(ring().mutex);
  for (std::uint32_t s : ring().seqs)
    if (s == sequence) return true;
  return false;
}

std::vector<std::uint32_t> clipboard_own_writes() {
  MutexLock lock(ring().mutex);
  return {ring().seqs.begin(), ring().seqs.end()};
}

bool clipboard_hand_over() {
  {
    MutexLock lock(ring().mutex);
    if (ring().seqs.empty()) return false;
  }
  auto layer = input_layers().clipboard;
  return layer && layer->hand_over();
}

std::shared_ptr<platform::Clipboard> clipboard_layer() {
  auto layer = input_layers().clipboard;
  if (!layer) throw Error("the clipboard is not available");
  return layer;
}

}  // namespace vory::input
