// A secret store kept in memory whose calls fail on demand, as a locked, broken or full
// keyring does. Shared by the engine and the widget tests, so it needs nothing but the engine.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/store/vault.hpp"

namespace test_support {

// The exception a failing call raises; a fresh one each time, so that calls on several
// threads never share an exception object.
class Fault {
 public:
  // An AnonymizerError with the code and message.
  static Fault error(std::string code, std::string message) {
    return Fault(std::move(code), std::move(message), 0);
  }
  // A std::system_error of the errno value, with the text.
  static Fault system(int errno_value, std::string what) {
    return Fault({}, std::move(what), errno_value);
  }

  [[noreturn]] void raise() const {
    if (errno_value_ != 0) throw std::system_error(errno_value_, std::generic_category(), text_);
    throw anonymizer::AnonymizerError(text_, code_);
  }

 private:
  Fault(std::string code, std::string text, int errno_value)
      : code_(std::move(code)), text_(std::move(text)), errno_value_(errno_value) {}
  std::string code_;
  std::string text_;
  int errno_value_;
};

// A MemoryVault that fails the calls it is told to: the nth call of a kind from now on, or
// every call of a kind whose account starts with a prefix (an empty prefix: every call). A
// failing call leaves the stored secrets alone. Every call is counted, failed or not.
class FaultyVault : public anonymizer::MemoryVault {
 public:
  enum class Call { put, get, remove };

  // Fails the nth call of the kind counted from now (1: the very next one), that one only.
  void fail_nth(Call call, int n, Fault fault) {
    std::lock_guard lock(rules_mutex_);
    rules_.push_back({call, calls_[index(call)] + n, {}, std::move(fault)});
  }
  // Fails every call of the kind whose account starts with the prefix.
  void fail_prefix(Call call, std::string prefix, Fault fault) {
    std::lock_guard lock(rules_mutex_);
    rules_.push_back({call, 0, std::move(prefix), std::move(fault)});
  }
  // Fails every call of the kind.
  void fail_every(Call call, Fault fault) { fail_prefix(call, "", std::move(fault)); }
  // Forgets every failure set so far; the counts go on.
  void heal() {
    std::lock_guard lock(rules_mutex_);
    rules_.clear();
  }
  // Calls of the kind so far, the failed ones included.
  long long calls(Call call) const {
    std::lock_guard lock(rules_mutex_);
    return calls_[index(call)];
  }

  void put(const std::string& account, const anonymizer::Bytes& secret) override {
    check(Call::put, account);
    MemoryVault::put(account, secret);
  }
  anonymizer::Bytes get(const std::string& account) override {
    check(Call::get, account);
    return MemoryVault::get(account);
  }
  void remove(const std::string& account) override {
    check(Call::remove, account);
    MemoryVault::remove(account);
  }

 private:
  struct Rule {
    Call call;
    long long nth;       // the call's number, or 0 for every call whose account has the prefix
    std::string prefix;  // only when nth is 0
    Fault fault;
  };

  static size_t index(Call call) { return static_cast<size_t>(call); }

  // Counts the call and raises the fault of the first rule that matches it.
  void check(Call call, const std::string& account) {
    std::unique_lock lock(rules_mutex_);
    const long long number = ++calls_[index(call)];
    for (const Rule& rule : rules_) {
      if (rule.call != call) continue;
      const bool matches = rule.nth != 0 ? rule.nth == number : account.rfind(rule.prefix, 0) == 0;
      if (!matches) continue;
      const Fault fault = rule.fault;
      lock.unlock();
      fault.raise();
    }
  }

  mutable std::mutex rules_mutex_;
  std::array<long long, 3> calls_{};
  std::vector<Rule> rules_;
};

}  // namespace test_support
