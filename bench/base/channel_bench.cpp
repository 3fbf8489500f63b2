// Channel throughput: producers on plain threads, one consumer, values of 8 bytes.
//   BM_Unbounded/<producers>            consumer thread, blocking receive
//   BM_Bounded/<producers>              capacity 1024, producers wait for room
//   BM_UnboundedToCoroutine/<producers> consumer is a coroutine on the async runtime

#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vory/base/channel.h"
#include "vory/base/runtime.h"

namespace {

constexpr std::int64_t kMessages = 200'000;  // per iteration, split across the producers
constexpr std::size_t kBoundedCapacity = 1024;

template <typename SendOne>
std::vector<std::jthread> start_producers(int producers, SendOne send_one) {
  std::vector<std::jthread> threads;
  const std::int64_t each = kMessages / producers;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([=]() mutable {
      for (std::int64_t i = 0; i < each; ++i) send_one(i);
    });
  }
  return threads;
}

void BM_Unbounded(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = vory::unbounded_channel<std::int64_t>();
    std::int64_t sum = 0;
    {
      auto threads = start_producers(producers, [tx = tx](std::int64_t i) mutable { tx.send(i); });
      { auto last = std::move(tx); }
      while (auto v = rx.recv_blocking()) sum += *v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers) * producers);
}

void BM_Bounded(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = vory::bounded_channel<std::int64_t>(kBoundedCapacity);
    std::int64_t sum = 0;
    {
      auto threads = start_producers(producers, [tx = tx](std::int64_t i) mutable { tx.send_blocking(i); });
      { auto last = std::move(tx); }
      while (auto v = rx.recv_blocking()) sum += *v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers) * producers);
}

vory::asio::awaitable<std::int64_t> sum_all(vory::Receiver<std::int64_t> rx) {
  std::int64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

void BM_UnboundedToCoroutine(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  vory::AsyncRuntime rt(vory::AsyncRuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, rx] = vory::unbounded_channel<std::int64_t>();
    auto consumer = rt.spawn(sum_all(std::move(rx)));
    {
      auto threads = start_producers(producers, [tx = tx](std::int64_t i) mutable { tx.send(i); });
      { auto last = std::move(tx); }
    }
    benchmark::DoNotOptimize(consumer.join());
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / producers) * producers);
}

BENCHMARK(BM_Unbounded)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bounded)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnboundedToCoroutine)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
