#pragma once
// The operating-system layers the input library's free functions use (the clipboard writes, the
// frontmost application, the paste), installed once per process by the setup step or by a test.

#include <memory>

#include "vory/platform/clipboard.h"
#include "vory/platform/foreground.h"
#include "vory/platform/keyboard.h"

namespace vory::input {

struct InputLayers {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Foreground> foreground;
  std::shared_ptr<platform::KeyStateReader> key_state;
  std::shared_ptr<platform::KeyInjector> injector;
  std::shared_ptr<platform::KeyboardLayout> layout;
  // The selection that xterm's Shift+Insert pastes (PRIMARY on X11).
  std::shared_ptr<platform::Clipboard> primary;
};

// Replaces the installed layers; a layer left empty is one the system lacks.
void input_layers_install(InputLayers layers);
// A copy of the installed layers (all empty before the first install).
InputLayers input_layers();

// The X11 layers on $DISPLAY; each connects when first used.
InputLayers x11_input_layers();

}  // namespace vory::input
