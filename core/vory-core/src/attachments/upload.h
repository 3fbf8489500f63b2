#pragma once
// Stored attachments on their way out: uploaded once to the chat service for the assistant (the file
// id is kept on the entry and reused), or encoded inline for mail.

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ask/event.h"
#include "attachments/store.h"
#include "net/api.h"
#include "vory/base/runtime.h"

namespace vory::core {

// The id is not in the store, or its file cannot be read.
struct AttachmentGone {};
using AttachmentUploadResult = std::variant<std::string, AttachmentGone, AskErrorKind>;

// The backend's file id for the attachment: the kept one, or a new upload (not shared with the
// organisation) whose id is then kept on the entry.
Task<AttachmentUploadResult> upload_attachment(ApiClient account, AttachmentStore& store, std::string id,
                                               asio::any_io_executor blocking);

// The file's bytes, or none when it cannot be opened or read or is not a regular file. Reads at most
// limit + 1 bytes, so a caller that refuses over `limit` still sees that the file is too large. Blocking,
// but never waits for a writer (a path that became a FIFO).
std::optional<std::string> attachment_read_file(const std::filesystem::path& path,
                                                std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - 1);

// The sentence `attach_upload` answers for a failure.
std::string attachment_upload_sentence(const AttachmentUploadResult& failure);

inline constexpr std::uint64_t kMailFileMaxBytes = 26'214'400;
inline constexpr std::uint64_t kMailTotalMaxBytes = 52'428'800;

// A mail refused before it is sent; the sentence says why.
struct MailRefusal {
  std::string sentence;
};

// The request body of a mail: `fields` (an object) with "attachments" set to one {content (base64),
// filename, mime_type} per id in order, the bytes json_compact gives for that document; or the sentence
// of the first failure. The files are checked before any is read, then each is read and encoded straight
// into the text: as a document, two 25 MB files would be held encoded twice over. Blocking.
std::variant<std::string, MailRefusal> mail_request_body(AttachmentStore& store, const std::vector<std::string>& ids,
                                                         const nlohmann::json& fields);

}  // namespace vory::core
