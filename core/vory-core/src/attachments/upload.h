#pragma once
// Stored attachments on their way out: uploaded once to the chat service for the assistant (the file
// id is kept on the entry and reused), or encoded inline for mail.

#include <filesystem>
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

// The file's bytes, or none when it cannot be opened or read. Blocking.
std::optional<std::string> attachment_read_file(const std::filesystem::path& path);

// The sentence `attach_upload` answers for a failure.
std::string attachment_upload_sentence(const AttachmentUploadResult& failure);

inline constexpr std::uint64_t kMailFileMaxBytes = 26'214'400;
inline constexpr std::uint64_t kMailTotalMaxBytes = 52'428'800;

// One {filename, content (base64), mime_type} per id, in order, or the sentence of the first failure.
// Blocking: reads every file.
std::variant<nlohmann::ordered_json, std::string> mail_attachments(AttachmentStore& store,
                                                                   const std::vector<std::string>& ids);

}  // namespace vory::core
