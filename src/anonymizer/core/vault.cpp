/*
 * Keeps secrets in a map in memory, with one mutex held for the whole of each operation so that
 * threads can share the vault.
 */
#include "anonymizer/core/vault.hpp"

#include "anonymizer/core/errors.hpp"

namespace anonymizer {

void MemoryVault::put(const std::string& account, const Bytes& secret) {
  std::lock_guard lock(mutex_);
  secrets_[account] = secret;
}

Bytes MemoryVault::get(const std::string& account) {
  std::lock_guard lock(mutex_);
  const auto it = secrets_.find(account);
  if (it == secrets_.end()) {
    throw AnonymizerError("Словарь операции не найден", "vault-missing");
  }
  // The returned copy is made while the lock is still held.
  return it->second;
}

void MemoryVault::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  secrets_.erase(account);
}

}  // namespace anonymizer
