#include "layers.h"

#include <mutex>

namespace vory::input {
namespace {

struct Installed {
  std::mutex mutex;
  InputLayers layers;  // guarded by mutex
};
Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

void input_layers_install(InputLayers layers) {
  std::lock_guard lock(installed().mutex);
  installed().layers = std::move(layers);
}

InputLayers input_layers() {
  std::lock_guard lock(installed().mutex);
  return installed().layers;
}

InputLayers x11_input_layers() {
  InputLayers l;
  l.clipboard = platform::make_x11_clipboard();
  l.foreground = platform::make_x11_foreground();
  l.key_state = platform::make_x11_key_state();
  l.injector = platform::make_x11_key_injector();
  l.layout = platform::make_x11_keyboard_layout();
  return l;
}

}  // namespace vory::input
