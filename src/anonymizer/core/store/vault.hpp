// The secret store: account name -> secret bytes, kept by the operating system. Dictionaries,
// journals, exclusion rules and preferences live here; nothing of them in the data folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "anonymizer/core/base/utf.hpp"

namespace anonymizer {

// The one service name every store files its secrets under.
inline constexpr const char* kVaultService = "local.anonymizer";

class Vault {
 public:
  virtual ~Vault() = default;
  // Creates or replaces the account's secret.
  virtual void put(const std::string& account, const Bytes& secret) = 0;
  // Raises AnonymizerError "vault-missing" when the account does not exist.
  virtual Bytes get(const std::string& account) = 0;
  // Deletes the account's secret; a missing account is not an error.
  virtual void remove(const std::string& account) = 0;
};

// Keeps secrets only for the life of the object (tests, benchmarks, single-process runs).
class MemoryVault : public Vault {
 public:
  void put(const std::string& account, const Bytes& secret) override;
  Bytes get(const std::string& account) override;
  void remove(const std::string& account) override;

 private:
  std::mutex mutex_;
  std::map<std::string, Bytes> secrets_;
};

// The store of the running system: macOS keychain (with the optional file and password),
// Windows data protection in "vault" under the data folder, Linux Secret Service.
// Raises "vault-platform" elsewhere. The stores themselves are declared in vault_linux.hpp,
// vault_macos.hpp and vault_windows.hpp.
std::shared_ptr<Vault> open_vault(const std::filesystem::path& root,
                                  std::optional<std::filesystem::path> keychain_path = {},
                                  std::optional<std::string> password = {});

}  // namespace anonymizer
