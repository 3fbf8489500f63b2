// What a window's attachment leaves in the program's memory: a page in a real web view, on the program's
// own shell, command table and Core, reads a 25 MB file as the panel does (a data URL from a FileReader,
// its base64 through the command bridge to `attach_bytes`, then `attach_upload`), three times over. The
// process's resident size before, right after each answer, and 10 s later.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/default/bench/desktop/vory_attach_window_bench [rounds]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/memory.h"
#include "app_context.h"
#include "core_fixture.h"
#include "dispatch/command_dispatch.h"
#include "dispatch/command_table.h"
#include "vory/shell/gtk_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace vory;

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The panel's way with a picked file (web/src/panel/ask/attachments.ts), on a file the page makes itself.
constexpr std::string_view kPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
const SIZE = 25 * 1024 * 1024;
const v = window.__VORY__;
function bigFile() {
  const bytes = new Uint8Array(SIZE);
  for (let at = 0; at < SIZE; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(SIZE, at + 65536)));
  return new File([bytes], "big.bin", { type: "application/octet-stream" });
}
function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}
async function round(i) {
  let base64 = await readDataUrl(bigFile()).then((url) => url.slice(url.indexOf(",") + 1));
  const rec = await v.invoke("attach_bytes", { name: "big.bin", mime: "application/octet-stream", base64 });
  base64 = null;
  await v.invoke("attach_upload", { id: rec.id }).catch(() => {});
  await v.invoke("bench_step", { step: `answer ${i}` });
  await new Promise((r) => setTimeout(r, 10000));
  await v.invoke("bench_step", { step: `10 s after ${i}` });
}
(async () => {
  const rounds = Number(new URLSearchParams(location.search).get("rounds")) || 3;
  await v.invoke("bench_step", { step: "before" });
  for (let i = 1; i <= rounds; i++) await round(i);
})().then(() => v.invoke("bench_done", {}), (e) => v.invoke("bench_done", { error: String(e) }));
</script>)HTML";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // As the program's setup does; VORY_BENCH_DYNAMIC_HEAP=1 leaves glibc's own thresholds, as before.
  const char* dynamic = std::getenv("VORY_BENCH_DYNAMIC_HEAP");
  if (!dynamic || std::string_view(dynamic) != "1") desktop::heap_thresholds_setup();
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "no display: run under xvfb-run -a -s \"-screen 0 1280x800x24\"\n");
    return 2;
  }
  desktop::testing::TempDir home;
  for (const char* sub : {"data", "config", "run"}) fs::create_directories(home.path() / sub);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  const desktop::AppConfig config = desktop::app_config();
  shell::ShellConfig shell_config;
  shell_config.app = {config.product_name, config.identifier, config.version};
  shell::GtkShellOptions options;
  options.resources = [](std::string_view, std::string_view) {
    return shell::ResourceReply{200, "text/html", std::string(kPage), {}};
  };
  auto shell = shell::make_gtk_shell(shell_config, std::move(options));

  desktop::testing::CoreFixture fixture;
  fixture.endpoints.api_url = "http://127.0.0.1:9";
  std::shared_ptr<desktop::Core> core = fixture.manage(*shell);
  desktop::Dispatcher dispatcher(*shell, fixture.async.executor(), desktop::command_table());
  double before = 0;
  int failed = 0;
  shell->set_invoke_handler([&](shell::Invocation& inv) {
    const shell::Json* args = inv.payload.json();
    if (inv.command == "bench_step") {
      const double rss = rss_mib();
      const std::string step = args ? args->value("step", "") : "";
      if (step == "before") before = rss;
      std::printf("%-14s RSS %7.1f MiB  (%+.1f)\n", step.c_str(), rss, rss - before);
      inv.reply.ok();
      return true;
    }
    if (inv.command == "bench_done") {
      if (args && args->contains("error")) {
        std::fprintf(stderr, "the page failed: %s\n", (*args)["error"].dump().c_str());
        failed = 1;
      }
      inv.reply.ok();
      shell->quit(0);
      return true;
    }
    return dispatcher.command_dispatch(inv);
  });
  shell::WindowProps page;
  page.label = "panel";
  page.page = "attach.html?rounds=" + std::to_string(rounds);
  page.size = {400, 300};
  if (!shell->create_window(page).ok()) return 1;
  shell->run();
  fixture.async.shutdown();
  return failed;
}
