// Stand-ins for the system calls of the macOS and Windows stores, so that their status handling
// and the release of every reference and buffer run and are checked on any system.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "anonymizer/core/store/vault_macos.hpp"
#include "anonymizer/core/store/vault_windows.hpp"

namespace anonymizer {

// A keychain kept in memory that hands out counted references, so that tests on any system
// can check the status handling and that every reference is released exactly once.
class KeychainStandIn : public KeychainCalls {
 public:
  OSStatus SecKeychainOpen(const char*, void** keychain) override {
    if (const OSStatus s = injected("SecKeychainOpen")) return s;
    *keychain = new_reference({});
    return 0;
  }

  OSStatus SecKeychainUnlock(void*, std::uint32_t password_length, const void* given,
                             bool use_password) override {
    if (const OSStatus s = injected("SecKeychainUnlock")) return s;
    const bool matches =
        use_password && std::string(static_cast<const char*>(given), password_length) == password;
    return matches ? 0 : -25293;
  }

  OSStatus SecKeychainFindGenericPassword(void*, std::uint32_t service_length, const char* service,
                                          std::uint32_t account_length, const char* account,
                                          std::uint32_t* password_length, void** password_data,
                                          void** item) override {
    if (const OSStatus s = injected("SecKeychainFindGenericPassword")) return s;
    std::pair key{std::string(service, service_length), std::string(account, account_length)};
    const auto it = items.find(key);
    if (it == items.end()) return kItemNotFound;
    if (password_data) *password_data = new_content(it->second, password_length);
    if (item) *item = new_reference(std::move(key));
    return 0;
  }

  OSStatus SecKeychainAddGenericPassword(void*, std::uint32_t service_length, const char* service,
                                         std::uint32_t account_length, const char* account,
                                         std::uint32_t password_length, const void* password_data,
                                         void** item) override {
    if (const OSStatus s = injected("SecKeychainAddGenericPassword")) return s;
    std::pair key{std::string(service, service_length), std::string(account, account_length)};
    if (items.contains(key)) return -25299;  // duplicate item
    items[key] = Bytes(static_cast<const char*>(password_data), password_length);
    ++items_added;
    if (item) *item = new_reference(std::move(key));
    return 0;
  }

  OSStatus SecKeychainItemModifyAttributesAndData(void* item, const void*, std::uint32_t length,
                                                  const void* data) override {
    if (const OSStatus s = injected("SecKeychainItemModifyAttributesAndData")) return s;
    const auto it = references_.find(item);
    if (it == references_.end()) return -50;
    items[it->second] = Bytes(static_cast<const char*>(data), length);
    return 0;
  }

  OSStatus SecKeychainItemFreeContent(void*, void* data) override {
    if (!data) return 0;
    if (contents_.erase(data) == 0) ++released_twice;
    return 0;
  }

  OSStatus SecKeychainItemDelete(void* item) override {
    if (const OSStatus s = injected("SecKeychainItemDelete")) return s;
    const auto it = references_.find(item);
    if (it == references_.end()) return -50;
    items.erase(it->second);
    return 0;
  }

  void CFRelease(const void* ref) override {
    if (references_.erase(ref) == 0) ++released_twice;
  }

  // Test controls: the status the named call returns next time (once), and what is held.
  std::map<std::string, OSStatus> fail_next;
  std::string password = "secret";
  // Items and keychains not yet released.
  int outstanding_references() const { return static_cast<int>(references_.size()); }
  // Password data not yet freed.
  int outstanding_contents() const { return static_cast<int>(contents_.size()); }
  int released_twice = 0;  // CFRelease or FreeContent of something already gone
  std::map<std::pair<std::string, std::string>, Bytes> items;  // (service, account) -> data
  int items_added = 0;

 private:
  OSStatus injected(const std::string& call) {
    const auto it = fail_next.find(call);
    if (it == fail_next.end()) return 0;
    const OSStatus status = it->second;
    fail_next.erase(it);
    return status;
  }

  void* new_reference(std::pair<std::string, std::string> item) {
    handles_.push_back(std::make_unique<int>(0));
    void* ref = handles_.back().get();
    references_[ref] = std::move(item);
    return ref;
  }

  void* new_content(const Bytes& data, std::uint32_t* length) {
    auto buffer = std::make_unique<char[]>(data.size() + 1);
    std::memcpy(buffer.get(), data.data(), data.size());
    void* p = buffer.get();
    contents_[p] = std::move(buffer);
    if (length) *length = static_cast<std::uint32_t>(data.size());
    return p;
  }

  // Live references: a keychain (empty pair) or an item's (service, account).
  std::map<const void*, std::pair<std::string, std::string>> references_;
  std::map<const void*, std::unique_ptr<char[]>> contents_;
  std::vector<std::unique_ptr<int>> handles_;  // never reused, so a stale pointer stays unique
};

// Reversible scrambling bound to a "user" string, with counted buffers and failure switches,
// so the Windows store's file handling runs and is tested on any system.
class DataProtectionStandIn : public DataProtectionCalls {
 public:
  bool CryptProtectData(Blob* in, const wchar_t*, Blob*, void*, void*, std::uint32_t flags,
                        Blob* out) override {
    last_flags = flags;
    if (fail_protect) return false;
    const Bytes sealed = kMark + user + ":" +
                         scrambled(Bytes(reinterpret_cast<const char*>(in->pbData), in->cbData));
    out->pbData = allocate(sealed);
    out->cbData = static_cast<std::uint32_t>(sealed.size());
    return true;
  }

  bool CryptUnprotectData(Blob* in, wchar_t**, Blob*, void*, void*, std::uint32_t flags,
                          Blob* out) override {
    last_flags = flags;
    if (fail_unprotect) return false;
    const Bytes sealed(reinterpret_cast<const char*>(in->pbData), in->cbData);
    const Bytes head = kMark + user + ":";
    if (sealed.rfind(head, 0) != 0) return false;  // another user's or no protected data
    const Bytes plain = scrambled(sealed.substr(head.size()));
    out->pbData = allocate(plain);
    out->cbData = static_cast<std::uint32_t>(plain.size());
    return true;
  }

  void* LocalFree(void* memory) override {
    buffers_.erase(memory);
    return nullptr;
  }

  bool fail_protect = false;
  bool fail_unprotect = false;
  std::string user = "user";
  std::uint32_t last_flags = 0;
  int outstanding_buffers() const { return static_cast<int>(buffers_.size()); }

 private:
  static constexpr char kMark[] = "stand-in:";

  static Bytes scrambled(Bytes bytes) {
    for (char& c : bytes)
      c = static_cast<char>(c ^ 0x5A);
    return bytes;
  }

  unsigned char* allocate(const Bytes& bytes) {
    auto buffer = std::make_unique<unsigned char[]>(bytes.size() + 1);
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    unsigned char* p = buffer.get();
    buffers_[p] = std::move(buffer);
    return p;
  }

  std::map<void*, std::unique_ptr<unsigned char[]>> buffers_;
};

}  // namespace anonymizer
