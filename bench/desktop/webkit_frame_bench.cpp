// What WebKitGTK itself costs to show a page whose picture changes a few times a second, painting on the
// CPU as the program's views do without a GPU: a bare window of its own with one web view, the page five
// small bars whose clip changes on a timer (the shape of the strip's recording bars) and nothing else: no
// program, no bridge, no events. It is the floor under what any of the program's pages can cost for the
// same frames. For each step (0: the bars stand still) it lets the page settle, then prints the ticks a
// minute (utime + stime, 1/100 s) of its whole process tree: this program (the web view's side) and the web
// and network processes it started.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/default/bench/desktop/vory_webkit_frame_bench
//       [--settle S] [--span S] [--steps MS,MS,...]   (defaults 10, 60, "0,200,100,90")

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proc_tree.h"

namespace {

// Five bars 3.5 pixels wide and 17 high, each clipped on every step to a random height from 4 to 17,
// kept to tenths of a pixel as the strip keeps them to half pixels.
constexpr const char* kPage = R"(<!doctype html><html><body style="margin:0;background:#fff">
<div style="display:flex;gap:3px;height:17px;width:40px;margin:10px"></div>
<script>
const box = document.querySelector('div');
const bars = [];
for (let i = 0; i < 5; i++) {
  const s = document.createElement('span');
  s.style.cssText = 'width:3.5px;height:17px;background:#d33;border-radius:2px;display:block';
  box.appendChild(s);
  bars.push(s);
}
let timer = 0;
window.stepEvery = (ms) => {
  clearInterval(timer);
  if (ms > 0) timer = setInterval(() => {
    for (const b of bars) {
      const c = ((17 - (4 + Math.random() * 13)) / 2).toFixed(1);
      b.style.clipPath = `inset(${c}px 0 ${c}px 0 round 1.75px)`;
    }
  }, ms);
};
</script></body></html>)";

// Ticks by process name over this program and the processes under it (WebKit starts its own as children).
std::map<std::string, long long> tree_ticks() {
  const int self = static_cast<int>(getpid());
  std::map<std::string, long long> out;
  for (const int pid : vory::bench::tree_of(self)) {
    std::string name = pid == self ? "this program" : vory::bench::slurp("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out[name] += vory::bench::stat_ticks(vory::bench::slurp("/proc/" + std::to_string(pid) + "/stat"));
  }
  return out;
}

struct Run {
  WebKitWebView* view = nullptr;
  std::vector<int> steps;
  std::size_t row = 0;
  int settle = 10;
  int span = 60;
  bool started = false;
  std::map<std::string, long long> before;
};

gboolean measure(gpointer data);

gboolean start_row(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->row == run->steps.size()) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  const std::string script = "stepEvery(" + std::to_string(run->steps[run->row]) + ")";
  webkit_web_view_evaluate_javascript(run->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_timeout_add_seconds(
      static_cast<guint>(run->settle),
      [](gpointer d) -> gboolean {
        auto* r = static_cast<Run*>(d);
        r->before = tree_ticks();
        g_timeout_add_seconds(static_cast<guint>(r->span), measure, r);
        return G_SOURCE_REMOVE;
      },
      run);
  return G_SOURCE_REMOVE;
}

gboolean measure(gpointer data) {
  auto* run = static_cast<Run*>(data);
  const std::map<std::string, long long> after = tree_ticks();
  const double scale = 60.0 / run->span;
  long long all = 0;
  std::string parts;
  for (const auto& [name, ticks] : after) {
    const auto was = run->before.find(name);
    const long long used = ticks - (was == run->before.end() ? 0 : was->second);
    all += used;
    parts += "  " + name + " " + std::to_string(static_cast<long long>(used * scale + 0.5));
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const int step = run->steps[run->row];
  std::printf("%-22s %5lld ticks/min  (%s)  load %.2f\n",
              step > 0 ? ("every " + std::to_string(step) + " ms").c_str() : "standing still",
              static_cast<long long>(all * scale + 0.5), parts.c_str() + 2, load[0]);
  std::fflush(stdout);
  ++run->row;
  start_row(run);
  return G_SOURCE_REMOVE;
}

std::vector<int> parse_steps(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const long ms = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || ms < 0 || ms > 60000) {
      std::fprintf(stderr, "a step is 0 (standing still) or a period of 1 to 60000 ms, not \"%s\"\n", item.c_str());
      std::exit(2);
    }
    out.push_back(static_cast<int>(ms));
  }
  return out;
}

int positive(const char* text, const char* what) {
  const int n = std::atoi(text);
  if (n < 1) {
    std::fprintf(stderr, "%s must be a whole number of seconds above 0\n", what);
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.steps = {0, 200, 100, 90};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--settle")
      run.settle = positive(argv[i + 1], "--settle");
    else if (arg == "--span")
      run.span = positive(argv[i + 1], "--span");
    else if (arg == "--steps")
      run.steps = parse_steps(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--settle S] [--span S] [--steps MS,MS,...]\n", argv[0]);
      return 2;
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run it under xvfb-run\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 40);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  run.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  webkit_web_view_load_html(run.view, kPage, nullptr);
  gtk_widget_show_all(window);
  g_signal_connect(run.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* r = static_cast<Run*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || r->started) return;
                     r->started = true;
                     start_row(r);
                   }),
                   &run);
  gtk_main();
  return 0;
}
