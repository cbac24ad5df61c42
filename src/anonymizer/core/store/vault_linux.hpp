// The Linux secret store: the Secret Service through libsecret's `secret-tool`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {

// Linux: the Secret Service through libsecret's `secret-tool`, attributes service and account.
// Secrets travel as Base64 text on standard input and output. `secret-tool` keeps only the
// first 8192 bytes of its input (and still succeeds), so a longer text is stored in parts
// under "{account}#part-{k}", and the account itself holds "parts:{n}:{sha256 of the secret}".
class SecretServiceVault : public Vault {
 public:
  struct Settings {
    std::optional<std::filesystem::path> program;  // absent: `secret-tool` on PATH
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    bool packaged = running_packaged();  // hide the launcher's library path from the child
  };

  // Raises "vault-platform" on other systems and when `secret-tool` cannot be found.
  SecretServiceVault();
  explicit SecretServiceVault(Settings settings);

  void put(const std::string& account, const Bytes& secret) override;
  Bytes get(const std::string& account) override;
  // Removes the secret and then confirms that it is gone.
  void remove(const std::string& account) override;

  // Runs one `secret-tool` action ("store", "lookup" or "clear") for the account; the exit
  // code is returned, not raised. Raises "vault-access" when it cannot start or times out.
  ProcessResult _run(const std::string& action, const std::string& account, const Bytes& input);

  std::string service = kVaultService;

 private:
  void store_text(const std::string& account, const std::string& text);
  // The stored text, stripped; empty when the account does not exist.
  std::string lookup_text(const std::string& account);
  // How many parts the account's stored secret has (0: stored whole, or absent).
  size_t stored_parts(const std::string& account);
  void clear_parts(const std::string& account, size_t first, size_t last);
  // Clears the parts from `first` on that exist, up to the first missing one; raises
  // "vault-delete" when one of them stays.
  void clear_unnamed_parts(const std::string& account, size_t first);
  void clear_text(const std::string& account);
  Settings settings_;
};

}  // namespace anonymizer
