#include "fixture.h"

#include "store.h"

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
  auto task = async.spawn(Runtime::open(data_dir(), "1.2.3", std::move(services)));
  return task.join();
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

}  // namespace vory::core::test
