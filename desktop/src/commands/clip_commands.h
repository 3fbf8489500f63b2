#pragma once
// The clipboard history view's commands: pinning, deleting, clearing and copying clips, their pictures
// and link titles, the files a clip names (their bytes, previews and opening), the pages browser copies
// came from, and the OCR records of clips.

#include <filesystem>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

// The records of a clip-ocr.json by clip id; any fault in the file (a duplicated or missing field, a
// key that is no integer, trailing text) gives none at all.
Json clip_ocr_parse(const std::filesystem::path& file);

void add_clip_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
