#pragma once

// The commands of the meeting screens: the meeting list, the folders, one meeting in detail, and the
// notes editor's save, image inlining, image fetch and upload. Each asks the backend for the signed-in
// account and answers JSON, or one short sentence the front end shows unchanged.

#include <optional>
#include <string>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::string_view kNothingToSave = "Nothing to save.";
inline constexpr std::string_view kNotesTooLargeSentence =
    "These notes are too large to save. Remove an image and try again.";
inline constexpr std::string_view kImageUnavailable = "That image isn't available.";
inline constexpr std::string_view kCantStoreType = "Vory can't store that kind of file in notes.";
inline constexpr std::string_view kFileOver25 = "That file is over 25 MB.";
inline constexpr std::string_view kCouldntReadFile = "Couldn't read that file.";
inline constexpr std::string_view kFileTooLarge = "That file is too large to upload.";
inline constexpr std::string_view kCouldntUpload = "Couldn't upload the file.";

asio::awaitable<shell::Response> meetings_list(const CommandCall& call, Core& core, std::optional<std::string> folder);
asio::awaitable<shell::Response> meeting_folders(const CommandCall& call, Core& core);
asio::awaitable<shell::Response> meeting_get(const CommandCall& call, Core& core, std::string id);
asio::awaitable<shell::Response> meeting_save_notes(const CommandCall& call, Core& core, std::string id,
                                                    std::optional<std::string> html, std::optional<std::string> text);
asio::awaitable<shell::Response> notes_inline_images(const CommandCall& call, Core& core, std::string html);
asio::awaitable<shell::Response> image_data(const CommandCall& call, Core& core, std::string url);
asio::awaitable<shell::Response> notes_image_upload(const CommandCall& call, Core& core,
                                                    std::optional<std::string> name, std::string mime,
                                                    std::string base64);

void add_meeting_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
