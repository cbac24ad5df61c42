// The Linux secret store: the Secret Service through libsecret.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {

// Linux: items of the Secret Service's default collection with the attributes service and
// account (no schema, as `secret-tool` files them, so `secret-tool lookup` finds them), one
// item per account, the secret as Base64 text. One D-Bus call per step, no process.
// A locked collection raises "vault-locked", an unreachable or refusing service "vault-access";
// only a search that finds no item means "vault-missing".
// Earlier versions kept a long secret in parts under "{account}#part-{k}", the account itself
// holding "parts:{n}:{sha256 of the secret}"; such secrets still read, and go with the account.
class SecretServiceVault : public Vault {
 public:
  // Raises "vault-platform" on other systems. The service is reached at the first call.
  SecretServiceVault();
  ~SecretServiceVault() override;
  SecretServiceVault(const SecretServiceVault&) = delete;
  SecretServiceVault& operator=(const SecretServiceVault&) = delete;

  void put(const std::string& account, const Bytes& secret) override;
  Bytes get(const std::string& account) override;
  // Removes the secret and any parts of it, then confirms that it is gone.
  void remove(const std::string& account) override;

  std::string service = kVaultService;

 private:
  // The stored text, stripped; absent when no item exists.
  std::optional<std::string> lookup_text(const std::string& account);
  void store_text(const std::string& account, const std::string& text);
  // Deletes every item of the account; false when there was none.
  bool clear(const std::string& account);
  // Deletes the parts of the account that earlier versions wrote, named or not.
  void clear_parts(const std::string& account);
  void* connection();  // the SecretService proxy

  std::mutex mutex_;
  void* service_proxy_ = nullptr;
};

}  // namespace anonymizer
