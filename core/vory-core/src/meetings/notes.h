// A meeting's private notes and the images in them.
//
// The notes editor shows backend images as data URLs (a web view can't send our credentials for an
// <img>), so the notes go out with their images inlined and come back with data URLs in them. The
// process-wide image store remembers which data URL stands for which backend reference, so a save
// sends the short reference again instead of megabytes of base64. Only `src="…"` values are looked
// at; nothing else of the HTML is parsed.
//
// Failures of the checks made here, before any request, are missing-route ApiErrors carrying one of
// the short texts below, so a caller can tell them from the backend's own answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/api.h"
#include "vory/base/runtime.h"

namespace vory::core {

inline constexpr std::string_view kBadMeetingId = "bad meeting id";
inline constexpr std::string_view kBadFolderId = "bad folder id";
inline constexpr std::string_view kNotesTooLarge = "notes too large";
inline constexpr std::string_view kNotANotesImage = "not a notes image";
inline constexpr std::string_view kImageNotFound = "image not found";
inline constexpr std::string_view kNotAnImage = "not an image";
inline constexpr std::string_view kImageTooLarge = "image too large";

// Whether an ApiError is one of this module's own refusals with that text.
bool notes_refusal_is(const ApiError& error, std::string_view text);

// Meeting and folder ids go into request paths unescaped, so only these are let through.
inline constexpr std::size_t kMeetingIdMaxBytes = 64;
// At most 64 bytes of ASCII letters, digits, "-", "." and "_"; the empty text only when allowed.
bool meeting_identifier_ok(std::string_view id, bool allow_empty);

// ---- limits -----------------------------------------------------------------------------------------------

// Spans looked at, and images inlined, by one inline call: notes with hundreds of pictures would
// otherwise hold the editor for minutes.
inline constexpr std::size_t kInlineSpansMax = 160;
inline constexpr std::size_t kInlineImagesMax = 40;
inline constexpr std::chrono::seconds kImageFetchTimeout{30};
// What the chat service stores for an attachment; a larger image can't be one of ours.
inline constexpr std::size_t kImageBytesMax = 20'971'520;
// The backend refuses larger notes; past this the user is asked to remove an image.
inline constexpr std::size_t kNotesBytesMax = 10'485'760;
// 25 MiB of file as padded base64 (4 * ceil(26214400 / 3)) plus a short data-URL head.
inline constexpr std::size_t kUploadBase64Max = 34'952'596;
inline constexpr std::size_t kUploadBytesMax = 26'214'400;
inline constexpr std::size_t kFileIdMaxChars = 128;
// An insertion that finds more entries than this empties the store first.
inline constexpr std::size_t kImageStoreMax = 2'000;

// ---- the HTML -------------------------------------------------------------------------------------------

// Byte offsets of one src attribute value, without its quotes; end exclusive.
struct NotesSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const NotesSpan&) const = default;
};
struct NotesReplacement {
  NotesSpan span;
  std::string text;
};

// The values of `src="…"` and `src='…'` attributes after white space, in order; an unclosed quote ends
// the scan.
std::vector<NotesSpan> meeting_notes_image_sources(std::string_view html);
// The HTML with each span's bytes replaced, in list (span) order.
std::string meeting_notes_rewrite(std::string_view html, const std::vector<NotesReplacement>& replacements);
// One line of plain text as one paragraph ("<p><br></p>" for an empty line).
std::string meeting_html_escape(std::string_view line);
// Plain text as paragraphs, one per line (CR LF, CR and LF all end a line); blank text gives "".
std::string meeting_notes_from_text(std::string_view text);

// "data:<mime>;base64,<standard base64 with padding>".
std::string notes_image_data_url(std::string_view mime, std::string_view bytes);

// ---- the image store -----------------------------------------------------------------------------------

// Remembers that the data URL stands for the reference.
void notes_image_store(std::string_view data_url, std::string_view reference);
// The reference a data URL stands for, if the store has it.
std::optional<std::string> notes_image_lookup(std::string_view data_url);
std::size_t notes_image_store_size();
// The replacements that turn known data URLs back into their (attribute-escaped) references; the store
// is locked for the whole scan.
std::vector<NotesReplacement> meeting_notes_map_back(std::string_view html);

// ---- backend -------------------------------------------------------------------------------------------

// PATCHes the notes of a meeting with its data URLs mapped back. Throws ApiError: the module's own
// "bad meeting id" and "notes too large" before any request, else the backend's answer.
Task<void> meetings_save_notes(ApiClient client, std::string meeting_id, std::string html);

// The hosts a notes image may name besides a bare path: the chat service's and the web app's.
std::vector<std::string> notes_image_allowed_hosts(const Endpoints& endpoints);
// The file id of a notes image reference, or none when it isn't one of ours.
std::optional<std::string> notes_image_file_id(std::string_view reference,
                                               const std::vector<std::string>& allowed_hosts);

struct NotesFetchOptions {
  std::chrono::milliseconds timeout = kImageFetchTimeout;
};
// Fetches a notes image from the chat service and gives its data URL, remembered in the store. Throws
// ApiError: the module's refusals, NotSignedIn for 401, Http for other statuses, Network.
Task<std::string> notes_image_fetch(ApiClient client, std::string reference, NotesFetchOptions options = {});
// The HTML with its notes images inlined, one fetch after the other; an image that can't be fetched
// stays as it was (logged at info level).
Task<std::string> notes_inline_images(ApiClient client, std::string html, NotesFetchOptions options = {});

// ---- upload --------------------------------------------------------------------------------------------

// The 16 types notes accept, in lower case; none for any other.
std::optional<std::string> notes_upload_mime(std::string_view mime);
// Whether the type is one of the four that become data URLs.
bool notes_image_mime(std::string_view mime);
// The bytes of a base64 text (a whole data URL accepted), or none when it doesn't decode or decodes to
// nothing. The caller checks the length limit first.
std::optional<std::string> notes_upload_decode(std::string_view base64);

}  // namespace vory::core
