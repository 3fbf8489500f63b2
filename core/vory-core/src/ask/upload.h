#pragma once
// File uploads to the chat service: the one routine through which the assistant's pictures and
// attachments and the pictures of meeting notes reach the backend, which refers to each file afterwards
// by the id it returns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ask/event.h"
#include "net/api.h"
#include "vory/base/runtime.h"

namespace vory::core {

inline constexpr std::size_t kAskUploadMaxBytes = 20'971'520;
inline constexpr std::chrono::seconds kAskUploadLimit{60};
inline constexpr std::string_view kFilesUploadPath = "/api/v1/files/upload";

// The file id the chat service gave the upload, or why there is none: unauthorized, timeout,
// attachment_too_large or attachment_failed.
using AskUploadResult = std::variant<std::string, AskErrorKind>;

// The sixteen types the chat service takes, compared exactly.
bool ask_upload_mime_allowed(std::string_view mime);
// The name without control characters, '"', '/', ';' and '\\', at most 120 characters kept, trimmed,
// without leading full stops; none when nothing is left.
std::optional<std::string> ask_clean_file_name(std::string_view name);
// "attachment.png", ".gif", ".jpg", ".webp" by type, else "attachment".
std::string_view ask_default_file_name(std::string_view mime);
// The multipart form body of one part named "file".
std::string ask_multipart_body(std::string_view boundary, std::string_view file_name, std::string_view mime,
                               std::string_view bytes);
// "vory-" and a new random version-4 UUID (libuuid) in 32 lower-case hex digits.
std::string ask_new_boundary();

// Uploads the file to chat_url + "/api/v1/files/upload" (+ "?share=org" when shared) within 60 s. A file
// over 20 MiB or of a type not taken never leaves the machine.
Task<AskUploadResult> ask_upload_file(ApiClient account, std::optional<std::string> file_name, std::string mime,
                                      std::string bytes, bool share_with_org);

}  // namespace vory::core
