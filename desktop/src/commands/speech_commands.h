#pragma once

// The front end's speech commands: the settings page's catalogue, the region choice, the model status
// and the model download. They read what the engine's start-up (app/speech_engine.h) left behind, so
// before start-up they answer "not started" or their empty forms instead of failing.

#include <optional>
#include <string>
#include <vector>

#include "dispatch/command_dispatch.h"
#include "stt_glue.h"

namespace vory::desktop {

Json model_status_to_json(const std::optional<stt::ModelStatus>& status);

Json speech_catalog(const CommandCall& call, std::optional<std::string> time_zone, std::optional<std::string> locale);
shell::Response speech_region_set(const CommandCall& call, std::optional<std::string> region);
Json speech_model_status(const CommandCall& call);
shell::Response speech_model_download(const CommandCall& call);
Json speech_model_retry(const CommandCall& call);

void add_speech_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
