#include "fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/store.h"

extern char** environ;

namespace vory::core::test {

RuntimeFixture::RuntimeFixture() = default;

RuntimeFixture::~RuntimeFixture() {
  // Tasks that still hold the runtime (a sign-in waiting for its retry) are dropped with the async
  // runtime, before the clock they sleep on goes away.
  async.shutdown();
}

std::shared_ptr<Runtime> RuntimeFixture::open() {
  RuntimeServices services;
  services.executor = async.executor();
  services.blocking_pool = async.blocking_executor();
  services.clock = &clock;
  services.credentials = credentials;
  isolate(services);
  auto task = async.spawn(Runtime::open(data_dir(), "1.2.3", std::move(services)));
  return task.join();
}

void RuntimeFixture::isolate(RuntimeServices& services) {
  if (!services.window_capture) services.window_capture = capture;
  if (!services.text_reader) services.text_reader = reader;
  if (!services.audio_sessions) services.audio_sessions = quiet_sessions;
  if (!services.window_list) services.window_list = quiet_windows;
}

bool RuntimeFixture::wait_status(const std::shared_ptr<Runtime>& rt,
                                 const std::function<bool(const RuntimeStatus&)>& pred,
                                 std::chrono::milliseconds bound) {
  auto watcher = rt->status_watcher();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred(rt->status())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    watcher.changed_blocking_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::optional<std::string> kv(Runtime& rt, std::string_view key) { return store_get_kv(rt.store(), key); }

std::optional<Card> listed_card(Runtime& rt, std::string_view id) {
  return rt.cards().with_block([&](CardBlock& b) -> std::optional<Card> {
    for (const Card& c : b.cards)
      if (c.id == id) return c;
    return std::nullopt;
  });
}

void kill_when_ready(const char* program, const std::vector<std::string>& args) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) close(out[0]);
  ASSERT_EQ(spawned, 0) << program;

  std::string said;
  char c;
  while (said.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) said += c;
  close(out[0]);
  ASSERT_NE(said.find("ready"), std::string::npos) << "the child did not get ready";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus));
}

}  // namespace vory::core::test
