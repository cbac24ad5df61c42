// The Windows secret store: one file per account, sealed by the user's data protection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {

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

}  // namespace anonymizer
