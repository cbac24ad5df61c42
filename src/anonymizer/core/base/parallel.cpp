/*
 * Spreads numbered items over threads that draw blocks from a shared counter until it passes the
 * end or a call throws. The calling thread works beside the helpers, and the first exception is
 * kept under a mutex for it to rethrow.
 */
#include "anonymizer/core/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace anonymizer {
namespace {

std::atomic<std::size_t> configured{0};

}  // namespace

std::size_t worker_count() {
  // Zero stands for "not set" and falls through to the environment.
  if (const std::size_t n = configured.load()) return n;
  if (const char* env = std::getenv("ANONYMIZER_THREADS")) {
    const long n = std::strtol(env, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void set_worker_count(std::size_t count) {
  configured.store(count);
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work) {
  // Items are taken in small blocks: enough to share uneven work, few enough to cost nothing.
  constexpr std::size_t kBlock = 16;
  // No more threads than blocks: 40 items make three blocks, so at most three threads run.
  const std::size_t threads = std::min(worker_count(), (count + kBlock - 1) / kBlock);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i)
      work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto run = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      // The atomic add gives each block to one thread alone.
      const std::size_t from = next.fetch_add(kBlock);
      if (from >= count) return;
      const std::size_t to = std::min(count, from + kBlock);
      try {
        for (std::size_t i = from; i < to; ++i)
          work(i);
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  {
    // Leaving this scope joins the helpers, so `error` is read below only after the last write to
    // it.
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back(run);
    run();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace anonymizer
