// A scriptable stand-in for the screen log's capture layer. Started as `vory_fake_capture --lock PATH`.
//
//   VORY_FAKE_CAPTURE_SCRIPT  the script; for the n-th start (counted in "<script>.runs") the file
//                             "<script>.<n>" is used instead when it exists
//   VORY_FAKE_CAPTURE_RECORD  a file that gets "argv: ARGS", "pid: PID" and then every input line
//
// Script lines, run in order (then it waits for its input to end):
//   emit TEXT                 TEXT and "\n" on standard output
//   sleep MS
//   exit CODE                 ends at once with CODE
//   signal N                  kills itself with signal N
//   stream N MS               N entry lines MS apart (100 ms stretches ending by the start), the window
//                             changing every 3 lines
//   ignore-quit               {"cmd":"quit"} and the end of input no longer end it
//   spawn CMD                 starts `/bin/sh -c CMD` in the background with the same standard streams
//                             and records "spawned: PID"
//   condense ok NARRATIVE     answers condense requests with ok and NARRATIVE (read, people and orgs
//                             given as "condense-lists READ|PEOPLE|ORGS", comma-separated)
//   condense fail WHY         answers with ok false and WHY
//   condense never            does not answer
//   condense-delay MS         waits MS before each answer
// Input: {"cmd":"quit"} ends it with 0; so does the end of input.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"

extern char** environ;

namespace {

using nlohmann::json;

// Keeps each line whole on the output: it guards the writes to standard output, not data.
vory::Mutex g_out;
std::atomic<bool> g_ignore_quit{false};
vory::Mutex g_condense_mutex;
std::string g_condense_mode VORY_GUARDED_BY(g_condense_mutex) = "never";
std::string g_condense_text VORY_GUARDED_BY(g_condense_mutex);
std::vector<std::string> g_lists[3] VORY_GUARDED_BY(g_condense_mutex);
int g_condense_delay_ms VORY_GUARDED_BY(g_condense_mutex) = 0;
int g_record = -1;

void emit(const std::string& line) {
  vory::MutexLock lock(g_out);
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);  // nobody reads: the core is gone
    done += static_cast<std::size_t>(n);
  }
}

void record(const std::string& line) {
  if (g_record < 0) return;
  const std::string text = line + "\n";
  (void)!::write(g_record, text.data(), text.size());
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

void answer(const json& request) {
  std::string mode, text;
  std::vector<std::string> lists[3];
  int delay = 0;
  {
    vory::MutexLock lock(g_condense_mutex);
    mode = g_condense_mode;
    text = g_condense_text;
    for (int i = 0; i < 3; ++i) lists[i] = g_lists[i];
    delay = g_condense_delay_ms;
  }
  if (mode == "never") return;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  json reply = {{"t", "condensed"}, {"id", request.value("id", "")}, {"ok", mode == "ok"}};
  if (mode == "ok") {
    reply["narrative"] = text;
    reply["read"] = lists[0];
    reply["people"] = lists[1];
    reply["orgs"] = lists[2];
  } else {
    reply["why"] = text;
  }
  emit(reply.dump());
}

// Ends the process, or, with ignore-quit, waits for the kill that the supervisor sends.
void read_input() {
  // Each answer waits out its delay on its own, so input keeps being read meanwhile.
  vory::ThreadGroup answers;
  std::string line;
  while (std::getline(std::cin, line)) {
    record(line);
    json cmd = json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    const std::string name = cmd.value("cmd", "");
    if (name == "quit" && !g_ignore_quit) std::_Exit(0);
    if (name == "condense") answers.spawn("fake-answer", [cmd] { answer(cmd); });
  }
  if (!g_ignore_quit) std::_Exit(0);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string script_path() {
  const char* base = std::getenv("VORY_FAKE_CAPTURE_SCRIPT");
  if (base == nullptr) return {};
  const std::string runs_file = std::string(base) + ".runs";
  int runs = 0;
  std::ifstream(runs_file) >> runs;
  ++runs;
  std::ofstream(runs_file, std::ios::trunc) << runs;
  const std::string own = std::string(base) + "." + std::to_string(runs);
  if (std::ifstream(own).good()) return own;
  return base;
}

void stream(int n, int interval_ms) {
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (int i = 0; i < n; ++i) {
    const long long start = now + static_cast<long long>(i) * 5000;
    json e = {{"t", "entry"},           {"start_ms", start},
              {"end_ms", start + 5000}, {"app", "Editor"},
              {"bundle", "editor"},     {"title", "file " + std::to_string(i / 3)},
              {"dwell_s", 5.0},         {"excerpt", "line " + std::to_string(i)}};
    emit(e.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

void spawn_shell(const std::string& cmd) {
  std::string sh = "/bin/sh", c = "-c", text = cmd;
  char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) record("spawned: " + std::to_string(pid));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  if (const char* rec = std::getenv("VORY_FAKE_CAPTURE_RECORD"))
    g_record = ::open(rec, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  record("argv: " + args);
  record("pid: " + std::to_string(::getpid()));

  std::vector<std::string> script;
  if (const std::string path = script_path(); !path.empty()) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) script.push_back(line);
  }
  // Directives that only set how input is answered take effect before the input is read.
  for (const std::string& line : script) {
    if (line == "ignore-quit") g_ignore_quit = true;
  }
  // The process ends from this thread (or by a kill); main joins it once the script has run.
  std::jthread input = vory::spawn_named("fake-input", read_input);

  for (const std::string& line : script) {
    const std::size_t sp = line.find(' ');
    const std::string op = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (op == "emit") {
      emit(rest);
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (op == "exit") {
      std::_Exit(std::stoi(rest));
    } else if (op == "spawn") {
      spawn_shell(rest);
    } else if (op == "signal") {
      std::raise(std::stoi(rest));
    } else if (op == "stream") {
      const std::vector<std::string> a = split(rest, ' ');
      stream(std::stoi(a.at(0)), std::stoi(a.at(1)));
    } else if (op == "condense") {
      const std::size_t sp2 = rest.find(' ');
      vory::MutexLock lock(g_condense_mutex);
      g_condense_mode = rest.substr(0, sp2);
      g_condense_text = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
    } else if (op == "condense-lists") {
      const std::vector<std::string> parts = split(rest, '|');
      vory::MutexLock lock(g_condense_mutex);
      for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) g_lists[i] = split(parts[i], ',');
    } else if (op == "condense-delay") {
      vory::MutexLock lock(g_condense_mutex);
      g_condense_delay_ms = std::stoi(rest);
    }
  }
  input.join();
}
