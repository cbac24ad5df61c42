/*
 * Opens the secret store through open_vault and sets its service name afterwards by testing which
 * concrete vault class came back.
 */
#include "anonymizer/ui/store.hpp"

#include "anonymizer/core/store/vault_linux.hpp"
#include "anonymizer/core/store/vault_macos.hpp"

namespace anonymizer::ui {

std::shared_ptr<Vault> open_store(const std::filesystem::path& root,
                                  const std::optional<std::filesystem::path>& keychain,
                                  const std::optional<std::string>& password) {
  return open_vault(root, keychain, password);
}

bool set_store_service(Vault& vault, const std::string& service) {
  // A pointer dynamic_cast yields null for another class, so a vault that is neither type is left
  // unchanged and reported as false.
  if (auto* secret_service = dynamic_cast<SecretServiceVault*>(&vault)) {
    secret_service->service = service;
    return true;
  }
  if (auto* keychain = dynamic_cast<KeychainVault*>(&vault)) {
    keychain->service = service;
    return true;
  }
  return false;
}

}  // namespace anonymizer::ui
