// The macOS secret store: generic password items of a keychain, through the Security framework.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {

// The Security framework calls the macOS store makes, behind our own interface so that the
// status handling and the release of every reference are the same code everywhere.
// Names and arguments follow the framework's functions one to one.
class KeychainCalls {
 public:
  using OSStatus = std::int32_t;
  static constexpr OSStatus kItemNotFound = -25300;

  virtual ~KeychainCalls() = default;
  virtual OSStatus SecKeychainOpen(const char* path, void** keychain) = 0;
  virtual OSStatus SecKeychainUnlock(void* keychain, std::uint32_t password_length,
                                     const void* password, bool use_password) = 0;
  virtual OSStatus SecKeychainFindGenericPassword(void* keychain_or_array,
                                                  std::uint32_t service_length, const char* service,
                                                  std::uint32_t account_length, const char* account,
                                                  std::uint32_t* password_length,
                                                  void** password_data, void** item) = 0;
  virtual OSStatus SecKeychainAddGenericPassword(void* keychain, std::uint32_t service_length,
                                                 const char* service, std::uint32_t account_length,
                                                 const char* account, std::uint32_t password_length,
                                                 const void* password_data, void** item) = 0;
  virtual OSStatus SecKeychainItemModifyAttributesAndData(void* item, const void* attributes,
                                                          std::uint32_t length,
                                                          const void* data) = 0;
  virtual OSStatus SecKeychainItemFreeContent(void* attributes, void* data) = 0;
  virtual OSStatus SecKeychainItemDelete(void* item) = 0;
  virtual void CFRelease(const void* ref) = 0;
};

// The framework on macOS; null elsewhere.
std::shared_ptr<KeychainCalls> system_keychain_calls();

// macOS: generic password items of the login keychain (or of the keychain file given).
class KeychainVault : public Vault {
 public:
  // Raises "vault-platform" on other systems; "vault-open"/"vault-unlock" when the keychain
  // file cannot be opened or unlocked.
  explicit KeychainVault(std::optional<std::filesystem::path> keychain_path = {},
                         std::optional<std::string> password = {});
  KeychainVault(std::shared_ptr<KeychainCalls> calls,
                std::optional<std::filesystem::path> keychain_path,
                std::optional<std::string> password);
  ~KeychainVault() override;
  KeychainVault(const KeychainVault&) = delete;
  KeychainVault& operator=(const KeychainVault&) = delete;

  void put(const std::string& account, const Bytes& secret) override;
  Bytes get(const std::string& account) override;
  void remove(const std::string& account) override;

  std::string service = kVaultService;

 private:
  std::shared_ptr<KeychainCalls> calls_;
  void* keychain_ = nullptr;
};

}  // namespace anonymizer
