/*
 * Stores each secret as a generic password item found by service and account name. Framework calls
 * go through KeychainCalls, so the vault's logic compiles on other systems and only
 * SecurityFramework needs macOS. put, get and remove each begin with a find, whose status
 * separates success, absence and failure. References and secret data handed out by the calls go
 * into Released and FreedContent, so a throw or early return gives them back too. The constructor
 * sets keychain_ once, null meaning the user's default, and the other methods pass it on
 * unchanged.
 */
#include "anonymizer/core/store/vault_macos.hpp"

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/store/vault_internal.hpp"

#if defined(__APPLE__)
#include <Security/Security.h>
#endif

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

using vault_internal::length32;
using vault_internal::vault_missing;

// Releases a framework reference once, whatever path the caller leaves by.
class Released {
 public:
  explicit Released(KeychainCalls& calls) : calls_(calls) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    // ref stays null when the call that should fill it fails, and Core Foundation's CFRelease
    // crashes on null.
    if (ref) calls_.CFRelease(ref);
  }
  void* ref = nullptr;

 private:
  // Held by reference, so the guard must not outlive the KeychainCalls it was built with.
  KeychainCalls& calls_;
};

// Frees password data handed out by a find, once.
class FreedContent {
 public:
  explicit FreedContent(KeychainCalls& calls) : calls_(calls) {}
  FreedContent(const FreedContent&) = delete;
  FreedContent& operator=(const FreedContent&) = delete;
  ~FreedContent() { free(); }
  void free() {
    if (data) calls_.SecKeychainItemFreeContent(nullptr, data);
    // Cleared so that an early free() followed by the destructor frees the data once.
    data = nullptr;
  }
  void* data = nullptr;
  std::uint32_t length = 0;

 private:
  KeychainCalls& calls_;
};

#if defined(__APPLE__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
// Forwards to the framework function of the same name. The leading `::` is essential: without it
// the name would find the member itself instead of the framework's function.
class SecurityFramework : public KeychainCalls {
 public:
  OSStatus SecKeychainOpen(const char* path, void** keychain) override {
    // The framework fills a typed reference, so a local takes it and is then handed out as void*.
    SecKeychainRef ref = nullptr;
    const OSStatus status = ::SecKeychainOpen(path, &ref);
    *keychain = ref;
    return status;
  }
  OSStatus SecKeychainUnlock(void* keychain, std::uint32_t password_length, const void* password,
                             bool use_password) override {
    return ::SecKeychainUnlock(static_cast<SecKeychainRef>(keychain), password_length, password,
                               use_password);
  }
  OSStatus SecKeychainFindGenericPassword(void* keychain_or_array, std::uint32_t service_length,
                                          const char* service, std::uint32_t account_length,
                                          const char* account, std::uint32_t* password_length,
                                          void** password_data, void** item) override {
    return ::SecKeychainFindGenericPassword(
        static_cast<CFTypeRef>(keychain_or_array), service_length, service, account_length, account,
        password_length, password_data, reinterpret_cast<SecKeychainItemRef*>(item));
  }
  OSStatus SecKeychainAddGenericPassword(void* keychain, std::uint32_t service_length,
                                         const char* service, std::uint32_t account_length,
                                         const char* account, std::uint32_t password_length,
                                         const void* password_data, void** item) override {
    return ::SecKeychainAddGenericPassword(
        static_cast<SecKeychainRef>(keychain), service_length, service, account_length, account,
        password_length, password_data, reinterpret_cast<SecKeychainItemRef*>(item));
  }
  OSStatus SecKeychainItemModifyAttributesAndData(void* item, const void* attributes,
                                                  std::uint32_t length, const void* data) override {
    return ::SecKeychainItemModifyAttributesAndData(
        static_cast<SecKeychainItemRef>(item),
        static_cast<const SecKeychainAttributeList*>(attributes), length, data);
  }
  OSStatus SecKeychainItemFreeContent(void* attributes, void* data) override {
    return ::SecKeychainItemFreeContent(static_cast<SecKeychainAttributeList*>(attributes), data);
  }
  OSStatus SecKeychainItemDelete(void* item) override {
    return ::SecKeychainItemDelete(static_cast<SecKeychainItemRef>(item));
  }
  void CFRelease(const void* ref) override { ::CFRelease(static_cast<CFTypeRef>(ref)); }
};
#pragma clang diagnostic pop
#endif

}  // namespace

std::shared_ptr<KeychainCalls> system_keychain_calls() {
#if defined(__APPLE__)
  return std::make_shared<SecurityFramework>();
#else
  // KeychainVault's constructor turns this null into "vault-platform".
  return nullptr;
#endif
}

KeychainVault::KeychainVault(std::optional<fs::path> keychain_path,
                             std::optional<std::string> password)
    : KeychainVault(system_keychain_calls(), std::move(keychain_path), std::move(password)) {}

KeychainVault::KeychainVault(std::shared_ptr<KeychainCalls> calls,
                             std::optional<fs::path> keychain_path,
                             std::optional<std::string> password)
    : calls_(std::move(calls)) {
  if (!calls_)
    throw AnonymizerError("Связка ключей доступна только на macOS", errc::kVaultPlatform);
  // With no path, keychain_ stays null and a password is ignored. The framework then searches the
  // user's keychain search list and adds new items to the default keychain.
  if (!keychain_path) return;
  // A constructor that throws gets no destructor call, so this guard owns the reference until the
  // last step; a failed unlock still releases it.
  Released keychain(*calls_);
  if (calls_->SecKeychainOpen(keychain_path->c_str(), &keychain.ref) != 0) {
    throw AnonymizerError("Не удалось открыть Связку ключей", errc::kVaultOpen);
  }
  if (password) {
    // A password too long for a 32-bit length is reported as a failed unlock, never cut short.
    const std::uint32_t length =
        length32(password->size(), "Не удалось открыть Связку ключей", errc::kVaultUnlock);
    if (calls_->SecKeychainUnlock(keychain.ref, length, password->data(), true) != 0) {
      throw AnonymizerError("Не удалось открыть Связку ключей", errc::kVaultUnlock);
    }
  }
  // Ownership passes to the vault here; clearing the guard next keeps it from releasing the
  // reference that the destructor will release.
  keychain_ = keychain.ref;
  keychain.ref = nullptr;
}

KeychainVault::~KeychainVault() {
  if (keychain_) calls_->CFRelease(keychain_);
}

// Looks for the item first because the framework refuses to add a second one with the same service
// and account: an existing item is changed in place, an absent one is added.
void KeychainVault::put(const std::string& account, const Bytes& secret) {
  static const char* kWrite = "Не удалось сохранить словарь в Связке ключей";
  // Checked before the keychain is touched, so an oversized secret leaves the stored one as it
  // was.
  const std::uint32_t length = length32(secret.size(), kWrite, errc::kVaultWrite);
  Released item(*calls_);
  FreedContent content(*calls_);
  KeychainCalls::OSStatus status = calls_->SecKeychainFindGenericPassword(
      keychain_, static_cast<std::uint32_t>(service.size()), service.data(),
      static_cast<std::uint32_t>(account.size()), account.data(), &content.length, &content.data,
      &item.ref);
  if (status == 0) {
    // The find also hands out the old secret; only item.ref is needed from here on, so the data
    // goes back before the write.
    content.free();
    // Null attributes leave the item's service and account as they are and replace only its data.
    status =
        calls_->SecKeychainItemModifyAttributesAndData(item.ref, nullptr, length, secret.data());
  } else if (status == KeychainCalls::kItemNotFound) {
    Released added(*calls_);
    status = calls_->SecKeychainAddGenericPassword(
        keychain_, static_cast<std::uint32_t>(service.size()), service.data(),
        static_cast<std::uint32_t>(account.size()), account.data(), length, secret.data(),
        &added.ref);
  }
  // Covers the find as well: a status that is neither 0 nor kItemNotFound skips both branches and
  // arrives here with nothing written.
  if (status != 0) throw AnonymizerError(kWrite, errc::kVaultWrite);
}

Bytes KeychainVault::get(const std::string& account) {
  Released item(*calls_);
  FreedContent content(*calls_);
  const KeychainCalls::OSStatus status = calls_->SecKeychainFindGenericPassword(
      keychain_, static_cast<std::uint32_t>(service.size()), service.data(),
      static_cast<std::uint32_t>(account.size()), account.data(), &content.length, &content.data,
      &item.ref);
  // Tested before the general failure, so that a refused read gives "vault-read" and is not
  // mistaken for an account that does not exist.
  if (status == KeychainCalls::kItemNotFound) vault_missing();
  if (status != 0) throw AnonymizerError("Нет доступа к словарю в Связке ключей", errc::kVaultRead);
  // Copied by length while content still owns the data; the guards release it only after the
  // result is built.
  return Bytes(static_cast<const char*>(content.data), content.length);
}

void KeychainVault::remove(const std::string& account) {
  Released item(*calls_);
  FreedContent content(*calls_);
  KeychainCalls::OSStatus status = calls_->SecKeychainFindGenericPassword(
      keychain_, static_cast<std::uint32_t>(service.size()), service.data(),
      static_cast<std::uint32_t>(account.size()), account.data(), &content.length, &content.data,
      &item.ref);
  if (status == KeychainCalls::kItemNotFound) return;
  // Any other status leaves it unknown whether the secret exists, so it must not pass for a
  // finished removal.
  if (status != 0) {
    throw AnonymizerError("Не удалось проверить удаление словаря в Связке ключей",
                          errc::kVaultDelete);
  }
  content.free();
  // Deleting takes the item out of the keychain but does not release item.ref; the guard still
  // does that.
  status = calls_->SecKeychainItemDelete(item.ref);
  if (status != 0) {
    throw AnonymizerError("Не удалось удалить словарь из Связки ключей", errc::kVaultDelete);
  }
}

}  // namespace anonymizer
