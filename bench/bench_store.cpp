// The dictionary store for real: building the copy of a generated CSV register and restoring
// it through the Session, with the Linux Secret Service (a private one: run under
// scripts/with-secret-service) and with the in-memory store, after earlier operations have been
// stored; then deleting the operation. Counters: build_s, restore_s (seconds) and delete_ms.
// ANONYMIZER_BENCH_MB sets the register's size (default 10), ANONYMIZER_BENCH_EARLIER the number
// of earlier operations (default 100).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "anonymizer/core/session/session.hpp"
#include "anonymizer/core/store/vault_linux.hpp"
#include "register_csv.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double env_number(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value ? std::atof(value) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StoreRoundTrip(benchmark::State& state, bool secret_service) {
  if (secret_service && !std::getenv("ANONYMIZER_PRIVATE_BUS")) {
    state.SkipWithError("run under scripts/with-secret-service");
    return;
  }
  const double megabytes = env_number("ANONYMIZER_BENCH_MB", 10);
  const int earlier = static_cast<int>(env_number("ANONYMIZER_BENCH_EARLIER", 100));
  // About 160 bytes per generated row (most letters take two bytes).
  const int rows = static_cast<int>(megabytes * 1024 * 1024 / 160);
  const fs::path dir =
      fs::temp_directory_path() /
      ("anonymizer-store-bench-" + std::to_string(secret_service) + "-" + std::to_string(rows));
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "register.csv", std::ios::binary) << bench_support::register_csv(rows); }
  { std::ofstream(dir / "small.csv", std::ios::binary) << bench_support::register_csv(200); }
  std::shared_ptr<anonymizer::Vault> store;
  if (secret_service) {
    store = std::make_shared<anonymizer::SecretServiceVault>();
  } else {
    store = std::make_shared<anonymizer::MemoryVault>();
  }
  anonymizer::Session session(store, dir / "data");
  const auto yes = [](const auto&) { return true; };
  // The history a user has: earlier operations, each with its dictionary.
  session.add_paths({dir / "small.csv"});
  session.analyze();
  for (int i = 0; i < earlier; ++i)
    session.build_copy(dir / "earlier", yes);
  session.sources.clear();
  session.findings.clear();
  session.add_paths({dir / "register.csv"});
  session.analyze();
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const anonymizer::BuildResult built = session.build_copy(dir / "out", yes);
    state.counters["build_s"] = seconds_since(start);
    start = Clock::now();
    const anonymizer::RestoreResult restored =
        session.restore(built.operation_id, built.outputs.at(0), dir / "restored", true);
    state.counters["restore_s"] = seconds_since(start);
    benchmark::DoNotOptimize(restored.written);
    start = Clock::now();
    session.delete_operation(built.operation_id);
    state.counters["delete_ms"] = seconds_since(start) * 1000;
  }
  state.counters["MB"] = megabytes;
  state.counters["earlier"] = earlier;
  for (const auto& op : session.operations())
    session.delete_operation(op.at("id").get<std::string>());
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_StoreRoundTrip, memory, false)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_StoreRoundTrip, secret_service, true)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
