#pragma once
// Everything the program itself puts on the clipboard goes through here. Each write is remembered by
// its sequence number (the last 16 of them), so the program's own clipboard listener does not record it
// as a new clip. A hidden write also carries the marker that password managers use on Linux
// (x-kde-passwordManagerHint = "secret"), which keeps clipboard managers and monitors from keeping it.
// Log target `vory_input::win::clipboard`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vory/platform/clipboard.h"

namespace vory::input {

inline constexpr std::size_t kOwnWritesKept = 16;

// The targets a text is offered as, in this order: UTF8_STRING, text/plain;charset=utf-8 and STRING
// (Latin-1; characters outside it become "?"), plus the hiding marker when hidden.
std::vector<platform::ClipboardItem> text_items(std::string_view text, bool hidden);

// Throws vory::Error with the clipboard's failure text (no clipboard: "the clipboard is not available").
void clipboard_put_text(std::string_view text, bool hidden);
// image/png, and image/bmp when a BMP file of at least 15 bytes beginning with "BM" is given.
void clipboard_put_png(std::string png, std::optional<std::string> bmp);
// Items as they are (a restore); noted as an own write.
void clipboard_put_items(std::vector<platform::ClipboardItem> items);

void clipboard_note_own_write(std::uint32_t sequence);
bool clipboard_is_own_write(std::uint32_t sequence);
// Oldest first.
std::vector<std::uint32_t> clipboard_own_writes();

// At the program's end: what the program still owns goes to a running clipboard manager, since X11
// drops a selection with its owner. Nothing is asked of the display when the program never wrote to the
// clipboard. True when a manager took it.
bool clipboard_hand_over();

// The installed clipboard; throws vory::Error "the clipboard is not available" when there is none.
std::shared_ptr<platform::Clipboard> clipboard_layer();

}  // namespace vory::input
