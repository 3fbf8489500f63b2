#pragma once
// Which processes record from a microphone right now: the active capture sessions of every input
// device (not of the monitors of outputs), each with its process id and the base name of the process
// image.
//
// Implementations: a scripted fake (fake_audio_sessions.h) and PulseAudio (make_pulse_audio_sessions),
// which also serves PipeWire's pulse server. A query never throws: without a server it finds nothing,
// and the next query connects again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vory::platform {

struct AudioSession {
  std::uint32_t pid = 0;
  std::string process;  // base name of the process image, as the system gives it (Zoom.exe, zoom)
  bool operator==(const AudioSession&) const = default;
};

class AudioSessions {
 public:
  virtual ~AudioSessions() = default;
  // Sessions that are capturing from an input device now, in the system's order.
  virtual std::vector<AudioSession> active_capture_sessions() = 0;
};

std::shared_ptr<AudioSessions> make_pulse_audio_sessions();

// This program's own process id, whose sessions never count as a meeting.
std::uint32_t current_process_id();

}  // namespace vory::platform
