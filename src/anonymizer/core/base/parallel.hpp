// Work spread over the machine's cores. Callers split their work into independent items, run
// them here and merge the results in item order, so that the outcome never depends on the
// number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace anonymizer {

// Threads `parallel_for` uses: the value of `set_worker_count`, else ANONYMIZER_THREADS when it
// is a positive number, else the core count.
std::size_t worker_count();
// 0 returns to the default; 1 runs everything on the calling thread.
void set_worker_count(std::size_t count);

// Calls work(i) for every i in [0, count) and returns when all calls have ended; the calling
// thread takes part. After a call throws, the items not yet started are skipped and the first
// exception is rethrown.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work);

// Computes compute(i) for every i in [0, count) in parallel and hands the results to take(i,
// result) on the calling thread in the order of i, batch by batch: a batch bounds the results
// held at once. `take` may throw (a cancellation, say): the computing stops with the batch.
template <class Result, class Compute, class Take>
void parallel_in_order(std::size_t count, Compute compute, Take take) {
  constexpr std::size_t kBatch = 4096;
  std::vector<Result> results;
  for (std::size_t from = 0; from < count; from += kBatch) {
    const std::size_t n = std::min(kBatch, count - from);
    results.assign(n, Result{});
    parallel_for(n, [&](std::size_t i) { results[i] = compute(from + i); });
    for (std::size_t i = 0; i < n; ++i)
      take(from + i, results[i]);
  }
}

}  // namespace anonymizer
