// Signs in against the backend given as the second argument, starts a recording from the fixture source
// (VORY_AUDIO_FIXTURE), runs it for 90 s of simulated time, says "ready" on standard output and waits to
// be killed in the middle of it.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "recording/recording.h"
#include "runtime/runtime.h"
#include "account/signin.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"

int main(int argc, char** argv) {
  using namespace vory::core;
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::cerr << "usage: vory_recording_crash_child <data folder> <backend address>\n";
    return 2;
  }
  const std::string backend = argv[2];
  vory::ManualClock clock;
  vory::AsyncRuntime async;
  RuntimeServices services;
  services.executor = async.executor();
  services.blocking_pool = async.blocking_executor();
  services.clock = &clock;
  services.credentials = vory::platform::make_memory_credential_store();
  services.builtin_endpoints = EndpointBuiltins{backend, backend, "ws" + backend.substr(4) + "/stream", backend};
  std::shared_ptr<Runtime> rt = async.spawn(Runtime::open(argv[1], "0.0.0-test", std::move(services))).join();
  async.spawn(runtime_sign_in(rt, "tok", std::nullopt)).join();
  const StartOutcome started =
      async.spawn(rt->recorder().start_recording(StartRequest{"Cut off", std::nullopt, std::nullopt})).join();
  if (!started.ok) {
    std::cerr << started.error << "\n";
    return 1;
  }
  auto pump_asleep = [&] {
    for (int i = 0; i < 1'000'000; ++i) {
      const auto next = clock.next_deadline();
      if (next && *next == clock.mono_now() + kTimelineTick) return true;
      std::this_thread::yield();
    }
    return false;
  };
  for (int s = 0; s < 90; ++s) {
    if (!pump_asleep()) return 1;
    clock.advance(1s);
  }
  if (!pump_asleep()) return 1;
  std::cout << "ready" << std::endl;
  for (;;) pause();
}
