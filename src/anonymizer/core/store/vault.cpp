/*
 * Chooses the system's secret store and supplies what does not depend on the system: an in-memory
 * store and helpers for the others. The preprocessor makes the choice in open_vault, so a build
 * holds one branch and callers see only the Vault interface. MemoryVault reports an absent account
 * through the same helper as the system stores, which gives callers one error code to handle.
 */
#include "anonymizer/core/store/vault.hpp"

#include <climits>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/store/vault_internal.hpp"
#include "anonymizer/core/store/vault_linux.hpp"
#include "anonymizer/core/store/vault_macos.hpp"
#include "anonymizer/core/store/vault_windows.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace vault_internal {

void vault_missing() {
  throw AnonymizerError("Словарь операции не найден", errc::kVaultMissing);
}

// A size of 4294967295 still passes; 4294967296 would become 0 in the cast, so it throws with the
// caller's own message and code.
std::uint32_t length32(size_t size, const char* message, const char* code) {
  if (size > UINT32_MAX) throw AnonymizerError(message, code);
  return static_cast<std::uint32_t>(size);
}

}  // namespace vault_internal

// ---- MemoryVault ----

void MemoryVault::put(const std::string& account, const Bytes& secret) {
  std::lock_guard lock(mutex_);
  secrets_[account] = secret;
}

Bytes MemoryVault::get(const std::string& account) {
  std::lock_guard lock(mutex_);
  const auto it = secrets_.find(account);
  if (it == secrets_.end()) vault_internal::vault_missing();
  // The copy is made before the lock is released, so a later put or remove cannot change it.
  return it->second;
}

void MemoryVault::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  secrets_.erase(account);
}

// ---- open_vault ----

std::shared_ptr<Vault> open_vault(const fs::path& root, std::optional<fs::path> keychain_path,
                                  std::optional<std::string> password) {
#if defined(__APPLE__)
  return std::make_shared<KeychainVault>(std::move(keychain_path), std::move(password));
#elif defined(_WIN32)
  (void)keychain_path;
  (void)password;
  return std::make_shared<DpapiVault>(root / "vault");
#elif defined(__linux__)
  (void)root;
  (void)keychain_path;
  (void)password;
  return std::make_shared<SecretServiceVault>();
#else
  (void)root;
  (void)keychain_path;
  (void)password;
  throw AnonymizerError(
      "Для этой операционной системы ещё не реализовано защищённое хранение словаря. "
      "Используйте приложение на macOS, Windows или Linux.",
      errc::kVaultPlatform);
#endif
}

}  // namespace anonymizer
