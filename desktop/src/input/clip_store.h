#pragma once
// One recorded copy into the clipboard history of vory.db: a new clip or a repeat of the newest, its
// search row, its picture files, and the history kept to its size. Failures are logged, never answered.

#include <string_view>

#include "clip_listener.h"
#include "store/store.h"

namespace vory::desktop {

// The stored `kind` of a copy.
std::string_view clip_kind_text(input::ClipKind kind);

void input_store_clip(input::ClipChange change, core::Store& store);

}  // namespace vory::desktop
