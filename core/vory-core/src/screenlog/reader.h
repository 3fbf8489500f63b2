// The reader of the capture layer's output (thread `screenlog-out`): greetings and stats go to the status,
// condense replies to the request that waits, and entries, once checked against the privacy list,
// redacted and cut, are merged with the open entry of the same window and appended to the day file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "screenlog/screenlog.h"
#include "screenlog/state.h"
#include "vory/platform/child_process.h"

namespace vory::core {

// A line longer than this is read to its end but not kept.
inline constexpr std::size_t kCaptureLineLimit = 8u << 20;

// Runs until the end of the stream, a read failure, a line that is not UTF-8 or a `bye` line; closes the
// stream.
void screenlog_reader(const std::filesystem::path& data_dir, std::shared_ptr<ScreenLogShared> shared,
                      platform::PipeReader out);

// One line of the capture layer (without its "\n"); false for `bye`.
bool screenlog_reader_line(const std::filesystem::path& data_dir, ScreenLogShared& shared, std::string_view line);

void screenlog_merge_entries(Entry& pending, const Entry& next);
void screenlog_merge_items(std::vector<Item>& items, const std::vector<Item>& more);
std::string screenlog_item_key(const Item& item);

}  // namespace vory::core
