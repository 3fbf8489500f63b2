// For tests of the program at rest (VORY_PAGE_WORK_COUNT=1): every page counts, from inside, the work it
// does on its own (animation frames asked for, timer callbacks that come less than a second apart), and
// tells its counts in the log when asked. Storing the key `ui.debug_page_work_mark` starts the count anew;
// storing `ui.debug_page_work_report` writes "page work <page> hidden=<bool> frames=<n> timers=<n>
// animations=<n> slow_timers=<n> started=<what xn, ...>": the CSS animations and transitions running at
// that moment, and for a look at what is left, the timer callbacks a second or more apart and the CSS
// animations and transitions that started since the mark. The store announces both to every page, hidden
// or not, so nothing else is needed to ask.

#include <cstdlib>

#include "gtk_shell_impl.h"

namespace vory::shell {

namespace {

constexpr const char* kPageWorkScript = R"JS((() => {
  "use strict";
  const bridge = window.__VORY__;
  if (!bridge) return;
  let frames = 0, timers = 0, slow = 0, started = {};
  for (const name of ["animationstart", "transitionstart"])
    document.addEventListener(name, (e) => {
      const what = `${e.animationName || e.propertyName} on ${e.target && e.target.tagName}`;
      started[what] = (started[what] || 0) + 1;
    }, true);
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => { frames++; return raf(cb); };
  for (const name of ["setTimeout", "setInterval"]) {
    const original = window[name].bind(window);
    window[name] = (fn, delay, ...rest) => {
      if (typeof fn !== "function") return original(fn, delay, ...rest);
      const fast = !(Number(delay) >= 1000);
      return original((...a) => { if (fast) timers++; else slow++; return fn(...a); }, delay, ...rest);
    };
  }
  bridge.listen("kv:changed", (e) => {
    const key = e.payload && e.payload.key;
    if (key === "ui.debug_page_work_mark") { frames = 0; timers = 0; slow = 0; started = {}; }
    if (key === "ui.debug_page_work_report") {
      // A CSS animation or transition that runs keeps the engine's frame clock going without asking.
      const running = document.getAnimations().filter((a) => a.playState === "running")
        .map((a) => `${a.animationName || a.transitionProperty || "script"} on ${a.effect && a.effect.target ? a.effect.target.tagName : "?"}`);
      const animations = running.length ? `${running.length} (${running.join(", ")})` : "0";
      const began = Object.entries(started).map(([w, n]) => `${w} x${n}`).join(", ") || "none";
      bridge.invoke("log", { msg: `page work ${location.pathname} hidden=${document.hidden} frames=${frames} timers=${timers} animations=${animations} slow_timers=${slow} started=${began}` }).catch(() => {});
    }
  }).catch(() => {});
})();)JS";

}  // namespace

void GtkShell::Impl::add_page_work_counter(WebKitUserContentManager* content, const char* const* allow_list) {
  const char* on = std::getenv("VORY_PAGE_WORK_COUNT");
  if (!on || std::string_view(on) != "1") return;
  WebKitUserScript* script = webkit_user_script_new(kPageWorkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace vory::shell
