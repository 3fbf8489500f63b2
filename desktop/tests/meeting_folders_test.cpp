// The order of the meeting folders.

#include "commands/meeting_folders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vory::desktop {
namespace {

struct Folder {
  std::string id;
  bool pinned = false;
  std::int64_t position = 0;
};

std::string ids(const std::vector<Folder>& folders) {
  std::string out;
  for (const Folder& f : folders) out += (out.empty() ? "" : " ") + f.id;
  return out;
}

TEST(MeetingFolders, PinnedFirstThenByPositionTiesKeepTheirOrder) {
  const struct {
    const char* name;
    std::vector<Folder> folders;
    const char* want;
  } cases[] = {
      {"empty", {}, ""},
      {"one", {{"a", false, 9}}, "a"},
      {"pinned_first", {{"p3", true, 3}, {"p1", true, 1}, {"u0", false, 0}}, "p1 p3 u0"},
      {"negative_unpinned_after_pinned",
       {{"u-5", false, -5}, {"p9", true, 9}, {"u2", false, 2}, {"p-1", true, -1}},
       "p-1 p9 u-5 u2"},
      {"ties_keep_backend_order", {{"b", false, 1}, {"a", false, 1}, {"c", true, 1}, {"d", true, 1}}, "c d b a"},
      {"extremes", {{"max", false, INT64_MAX}, {"min", false, INT64_MIN}}, "min max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Folder> folders = c.folders;
    meeting_folders_order(folders);
    EXPECT_EQ(ids(folders), c.want);
  }
}

}  // namespace
}  // namespace vory::desktop
