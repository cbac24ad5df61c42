// The secret store: account name -> secret bytes, kept by the operating system. Dictionaries,
// journals, exclusion rules and preferences live here; nothing of them in the data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "anonymizer/core/base/process.hpp"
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
  void clear_text(const std::string& account);
  Settings settings_;
};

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

// A keychain kept in memory that hands out counted references, so that tests on any system
// can check the status handling and that every reference is released exactly once.
class KeychainStandIn : public KeychainCalls {
 public:
  OSStatus SecKeychainOpen(const char* path, void** keychain) override;
  OSStatus SecKeychainUnlock(void* keychain, std::uint32_t password_length, const void* password,
                             bool use_password) override;
  OSStatus SecKeychainFindGenericPassword(void* keychain_or_array, std::uint32_t service_length,
                                          const char* service, std::uint32_t account_length,
                                          const char* account, std::uint32_t* password_length,
                                          void** password_data, void** item) override;
  OSStatus SecKeychainAddGenericPassword(void* keychain, std::uint32_t service_length,
                                         const char* service, std::uint32_t account_length,
                                         const char* account, std::uint32_t password_length,
                                         const void* password_data, void** item) override;
  OSStatus SecKeychainItemModifyAttributesAndData(void* item, const void* attributes,
                                                  std::uint32_t length, const void* data) override;
  OSStatus SecKeychainItemFreeContent(void* attributes, void* data) override;
  OSStatus SecKeychainItemDelete(void* item) override;
  void CFRelease(const void* ref) override;

  // Test controls: the status the named call returns next time (once), and what is held.
  std::map<std::string, OSStatus> fail_next;
  std::string password = "secret";
  int outstanding_references() const;  // items and keychains not yet released
  int outstanding_contents() const;    // password data not yet freed
  int released_twice = 0;              // CFRelease or FreeContent of something already gone
  std::map<std::pair<std::string, std::string>, Bytes> items;  // (service, account) -> data
  int items_added = 0;

 private:
  OSStatus injected(const std::string& call);
  void* new_reference(std::pair<std::string, std::string> item);
  void* new_content(const Bytes& data, std::uint32_t* length);
  // Live references: a keychain (empty pair) or an item's (service, account).
  std::map<const void*, std::pair<std::string, std::string>> references_;
  std::map<const void*, std::unique_ptr<char[]>> contents_;
  std::vector<std::unique_ptr<int>> handles_;  // never reused, so a stale pointer stays unique
};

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

// The Windows data protection calls of crypt32 and kernel32, behind our own interface.
class DataProtectionCalls {
 public:
  struct Blob {
    std::uint32_t cbData = 0;
    unsigned char* pbData = nullptr;
  };
  static constexpr std::uint32_t kUiForbidden = 1;

  virtual ~DataProtectionCalls() = default;
  virtual bool CryptProtectData(Blob* in, const wchar_t* description, Blob* entropy, void* reserved,
                                void* prompt, std::uint32_t flags, Blob* out) = 0;
  virtual bool CryptUnprotectData(Blob* in, wchar_t** description, Blob* entropy, void* reserved,
                                  void* prompt, std::uint32_t flags, Blob* out) = 0;
  virtual void* LocalFree(void* memory) = 0;
};

// crypt32 on Windows; null elsewhere.
std::shared_ptr<DataProtectionCalls> system_data_protection_calls();

// Reversible scrambling bound to a "user" string, with counted buffers and failure switches,
// so the Windows store's file handling runs and is tested on any system.
class DataProtectionStandIn : public DataProtectionCalls {
 public:
  bool CryptProtectData(Blob* in, const wchar_t* description, Blob* entropy, void* reserved,
                        void* prompt, std::uint32_t flags, Blob* out) override;
  bool CryptUnprotectData(Blob* in, wchar_t** description, Blob* entropy, void* reserved,
                          void* prompt, std::uint32_t flags, Blob* out) override;
  void* LocalFree(void* memory) override;

  bool fail_protect = false;
  bool fail_unprotect = false;
  std::string user = "user";
  std::uint32_t last_flags = 0;
  int outstanding_buffers() const { return static_cast<int>(buffers_.size()); }

 private:
  unsigned char* allocate(const Bytes& bytes);
  std::map<void*, std::unique_ptr<unsigned char[]>> buffers_;
};

// Windows: one protected file per account in a folder ("vault" in the data folder).
class DpapiVault : public Vault {
 public:
  // Raises "vault-platform" on other systems; creates the folder.
  explicit DpapiVault(std::filesystem::path folder);
  DpapiVault(std::filesystem::path folder, std::shared_ptr<DataProtectionCalls> calls);

  void put(const std::string& account, const Bytes& secret) override;
  Bytes get(const std::string& account) override;
  void remove(const std::string& account) override;

  // The account's file: letters, digits, "-" and "_" of the account, then ".bin".
  std::filesystem::path file_for(const std::string& account) const;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<DataProtectionCalls> calls_;
};

// The store of the running system: macOS keychain (with the optional file and password),
// Windows data protection in "vault" under the data folder, Linux Secret Service.
// Raises "vault-platform" elsewhere.
std::shared_ptr<Vault> open_vault(const std::filesystem::path& root,
                                  std::optional<std::filesystem::path> keychain_path = {},
                                  std::optional<std::string> password = {});

}  // namespace anonymizer
