#include "layers.h"
#include "vory/base/thread_annotations.h"

#include <mutex>

namespace vory::input {
namespace {

struct Installed {
  Mutex mutex;
  InputLayers layers VORY_GUARDED_BY(mutex);
};
Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

void input_layers_install(InputLayers layers) {
  MutexLock lock(installed().mutex);
  installed().layers = std::move(layers);
}

InputLayers input_layers() {
  MutexLock lock(installed().mutex);
  return installed().layers;
}

InputLayers x11_input_layers() {
  InputLayers l;
  l.clipboard = platform::make_x11_clipboard();
  l.foreground = platform::make_x11_foreground();
  l.key_state = platform::make_x11_key_state();
  l.injector = platform::make_x11_key_injector();
  l.layout = platform::make_x11_keyboard_layout();
  l.primary = platform::make_x11_clipboard(std::nullopt, "PRIMARY");
  return l;
}

}  // namespace vory::input
