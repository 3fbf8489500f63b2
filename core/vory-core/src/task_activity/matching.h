// Whether something the user did (a recorded meeting, a saved file, a sent mail) points clearly enough to
// one of the user's open backend tasks: which task, how sure, and why; and whether a sent mail looks as if
// it finished the task. Pure computation over texts and task objects, apart from the day-log reading of
// daylog_confirms_task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "daylog/references.h"
#include "task_activity/tasks.h"

namespace vory::core {

struct FileEvidence {
  std::string name;                 // the file name without folders
  std::string folder;               // the watched folder's label; "downloads" for Downloads
  std::optional<std::string> text;  // the first 4096 bytes of its extracted text, whole characters
};
struct MailEvidence {
  std::string subject;
  std::vector<std::string> to;
  std::vector<std::string> attachments;
};
struct MeetingEvidence {
  std::string title;
};
// In this order: the index is the kind's.
using EvidenceSource = std::variant<FileEvidence, MailEvidence, MeetingEvidence>;

// "file", "mail" or "meeting".
std::string_view evidence_kind_text(const EvidenceSource& source);
std::string evidence_text(const EvidenceSource& source);

struct TaskMatch {
  std::string task_id;
  std::optional<std::string> matched;
  std::string reason;  // "typed", "ref", "bare" or "fuzzy"
  float score = 0;
};

enum class Suggestion : std::uint8_t { Done, Note };
// "done" or "note".
std::string_view suggestion_text(Suggestion s);

inline constexpr float kStrongScore = 0.85f;

// text_words is the day log's (daylog/references.h).
std::unordered_set<std::string> token_set(std::string_view text);
std::string strip_extension(std::string_view text);
std::optional<std::string> file_extension(const std::optional<std::string>& name);
std::string longest_digit_run(std::string_view text);
bool contains_standalone_number(std::string_view text, std::string_view digits);

// The single best task for the text, or none (nothing matched, or two tasks matched equally well).
std::optional<TaskMatch> match_task(std::string_view text, const std::vector<BackendTask>& tasks);

bool starts_with_sending_verb(std::string_view text);
bool attachment_matches_task(const std::vector<std::string>& attachments, const std::vector<std::string>& recent_labels,
                             const BackendTask& task);
// Whether a screen entry of the day log of the last 24 hours matches the task strongly.
bool daylog_confirms_task(const std::filesystem::path& data_dir, const BackendTask& task, std::int64_t now_ms);
std::optional<Suggestion> suggestion_for(std::string_view kind, float score, const BackendTask& task, bool recent,
                                         bool attachment_match);
// "the recipients", "Ann", "Ann and Bo", "Ann, Bo and 2 more".
std::string recipients_text(const std::vector<std::string>& to);

}  // namespace vory::core
