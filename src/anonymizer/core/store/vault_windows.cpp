/*
 * Seals each account's secret with Windows data protection and keeps the result in that account's
 * own file under one folder. put() protects the bytes and hands the sealed copy to an atomic file
 * replacement; get() reads the file and reverses the call; both, like remove(), find the file
 * through file_for(). The system calls go through the DataProtectionCalls object that the vault
 * shares, and LocalBuffer releases the memory they return. The constructor must find such an
 * object before any other method can run.
 */
#include "anonymizer/core/store/vault_windows.hpp"

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/fileio.hpp"
#include "anonymizer/core/store/vault_internal.hpp"

#if defined(_WIN32)
#include <dpapi.h>
#include <windows.h>
#endif

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

using vault_internal::length32;
using vault_internal::vault_missing;

// Frees an output buffer of the data protection calls once.
class LocalBuffer {
 public:
  explicit LocalBuffer(DataProtectionCalls& calls) : calls_(calls) {}
  LocalBuffer(const LocalBuffer&) = delete;
  LocalBuffer& operator=(const LocalBuffer&) = delete;
  // Runs on the normal return and when an exception leaves put() or get(), so neither needs a
  // cleanup path. A blob that was never filled still has a null pointer and is skipped.
  ~LocalBuffer() {
    if (blob.pbData) calls_.LocalFree(blob.pbData);
  }
  // Copies the data, so the result stays valid after the destructor has released the system's
  // buffer.
  Bytes bytes() const { return Bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
  DataProtectionCalls::Blob blob;

 private:
  DataProtectionCalls& calls_;
};

#if defined(_WIN32)
class Crypt32 : public DataProtectionCalls {
 public:
  bool CryptProtectData(Blob* in, const wchar_t* description, Blob* entropy, void* reserved,
                        void* prompt, std::uint32_t flags, Blob* out) override {
    DATA_BLOB input{in->cbData, in->pbData};
    DATA_BLOB extra{entropy ? entropy->cbData : 0, entropy ? entropy->pbData : nullptr};
    // Starts empty because it is copied to the caller's blob even when the call fails, and
    // LocalBuffer decides by the pointer whether there is memory to free.
    DATA_BLOB output{0, nullptr};
    const BOOL ok =
        ::CryptProtectData(&input, description, entropy ? &extra : nullptr, reserved,
                           static_cast<CRYPTPROTECT_PROMPTSTRUCT*>(prompt), flags, &output);
    out->cbData = output.cbData;
    out->pbData = output.pbData;
    return ok != FALSE;
  }
  bool CryptUnprotectData(Blob* in, wchar_t** description, Blob* entropy, void* reserved,
                          void* prompt, std::uint32_t flags, Blob* out) override {
    DATA_BLOB input{in->cbData, in->pbData};
    DATA_BLOB extra{entropy ? entropy->cbData : 0, entropy ? entropy->pbData : nullptr};
    DATA_BLOB output{0, nullptr};
    const BOOL ok =
        ::CryptUnprotectData(&input, description, entropy ? &extra : nullptr, reserved,
                             static_cast<CRYPTPROTECT_PROMPTSTRUCT*>(prompt), flags, &output);
    out->cbData = output.cbData;
    out->pbData = output.pbData;
    return ok != FALSE;
  }
  void* LocalFree(void* memory) override { return ::LocalFree(memory); }
};
#endif

}  // namespace

std::shared_ptr<DataProtectionCalls> system_data_protection_calls() {
#if defined(_WIN32)
  return std::make_shared<Crypt32>();
#else
  return nullptr;
#endif
}

DpapiVault::DpapiVault(fs::path folder)
    : DpapiVault(std::move(folder), system_data_protection_calls()) {}

DpapiVault::DpapiVault(fs::path folder, std::shared_ptr<DataProtectionCalls> calls)
    : folder_(std::move(folder)), calls_(std::move(calls)) {
  // Checked before the folder is created, so a system without these calls gets the error and no
  // empty directory.
  if (!calls_)
    throw AnonymizerError("Защита DPAPI доступна только в Windows", errc::kVaultPlatform);
  fs::create_directories(folder_);
}

fs::path DpapiVault::file_for(const std::string& account) const {
  std::u32string kept;
  // Other characters are dropped rather than replaced, and put(), get() and remove() must all use
  // this same mapping to meet at one file. The account "job-1" gives "job-1.bin".
  for (char32_t c : utf8_to_u32(account)) {
    if (is_word(c) || c == U'-') kept += c;
  }
  return folder_ / fs::path(u32_to_utf8(kept) + ".bin");
}

void DpapiVault::put(const std::string& account, const Bytes& secret) {
  static const char* kWrite = "Не удалось защитить словарь средствами Windows";
  // The blob needs a non-const pointer, which the const secret cannot give, so a copy is passed.
  Bytes input = secret;
  DataProtectionCalls::Blob in{length32(input.size(), kWrite, errc::kVaultWrite),
                               reinterpret_cast<unsigned char*>(input.data())};
  LocalBuffer out(*calls_);
  // No description and no entropy are given. Entropy used here would have to be repeated in get(),
  // so adding it on one side only makes stored files unreadable. The flag makes the call fail
  // instead of showing a prompt.
  if (!calls_->CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                DataProtectionCalls::kUiForbidden, &out.blob)) {
    throw AnonymizerError(kWrite, errc::kVaultWrite);
  }
  replace_file_atomically(file_for(account), out.bytes(), ".vault-");
}

Bytes DpapiVault::get(const std::string& account) {
  const fs::path file = file_for(account);
  // Tested before reading, so that an absent account is reported differently from a file that
  // cannot be unsealed.
  if (!fs::exists(file)) vault_missing();
  Bytes data = read_whole_file(file);
  DataProtectionCalls::Blob in{
      length32(data.size(), "Не удалось прочитать словарь Windows", errc::kVaultRead),
      reinterpret_cast<unsigned char*>(data.data())};
  LocalBuffer out(*calls_);
  if (!calls_->CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                  DataProtectionCalls::kUiForbidden, &out.blob)) {
    throw AnonymizerError("Не удалось прочитать словарь Windows", errc::kVaultRead);
  }
  return out.bytes();
}

void DpapiVault::remove(const std::string& account) {
  // fs::remove returns false for an absent file instead of throwing, which keeps removal of an
  // unknown account harmless; other file system errors do throw.
  fs::remove(file_for(account));
}

}  // namespace anonymizer
