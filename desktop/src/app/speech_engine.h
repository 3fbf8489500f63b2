#pragma once

// The local speech engine's start-up and what it leaves behind for the speech commands.
//
// Start-up fills three process-wide cells (the data folder, the runtime and the engine), each set once;
// the commands read them, so before start-up they answer "not started" or their empty forms instead of
// failing.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine.h"
#include "models.h"
#include "runtime/runtime.h"
#include "speech_region.h"
#include "stt_glue.h"

namespace vory::desktop {

// What start-up may be given besides the runtime and its data folder.
struct SttStartOptions {
  // The catalogue the model files are checked against (the product's own by default).
  std::optional<stt::ModelCatalog> catalog;
  // Fixes the worker count of every speech session; 0 lets the speech library choose.
  int threads = 0;
};

// Starts the local speech engine once the runtime is open: the engine and its loader, the vocabulary,
// the model for the dictation language, the speech region's address, the live-transcription provider,
// the preference follower and the 60-second download timer. Gives the engine handle (for dictation).
// A thread that cannot be started is thrown as vory::Error.
std::shared_ptr<stt::EngineHandle> stt_engine_start(std::shared_ptr<core::Runtime> runtime,
                                                    std::filesystem::path data_dir, SttStartOptions options = {});

// Rebuilds the engine's vocabulary from the dictation dictionary; nothing before start-up.
void stt_set_vocabulary(const std::vector<stt::DictionaryEntry>& entries);

// The runtime's provider of on-device live transcription: a sink per channel (0 "me", 1 "them") while the
// models are ready. A sink called with no samples finishes its channel (the recording ended) and answers
// the last lines.
core::LiveLocalProvider stt_live_local_provider(std::shared_ptr<stt::EngineHandle> handle);

// The cells start-up filled; empty before it.
std::optional<std::filesystem::path> stt_data_dir_cell();
std::shared_ptr<core::Runtime> stt_runtime_cell();
std::shared_ptr<stt::EngineHandle> stt_engine_cell();

// The region the user chose, else the one detected.
stt::SpeechRegion stt_effective_region(std::optional<stt::SpeechRegion> chosen, stt::SpeechRegion detected);

}  // namespace vory::desktop
