#pragma once
// The model loader: brings the models from the models folder into memory on its own thread,
// "vory-stt-loader", so neither the engine thread nor any caller ever loads.
//
// One pass loads what is verified and not yet present: the voice-activity model into its slot, the
// language identifier (warmed up by one run) into its slot, and the chosen speech model into the
// hand-over slot, from which the engine thread installs it. At most one loader runs; it ends by itself,
// or between two models once the engine stops.

#include <memory>

#include "engine_shared.h"

namespace vory::stt {

// Starts the loader unless one runs or dictation is online-only; returns at once. A thread that cannot
// be created clears the busy flag again (so nothing waits on a loader that does not exist) and throws
// vory::Error. The shared state owns the thread.
void engine_loader_start(EngineShared& shared);
inline void engine_loader_start(const std::shared_ptr<EngineShared>& shared) { engine_loader_start(*shared); }

// The loader thread's body; reports only through the shared state and the log.
void engine_load_models(EngineShared& shared);
inline void engine_load_models(const std::shared_ptr<EngineShared>& shared) { engine_load_models(*shared); }

}  // namespace vory::stt
