#include "anonymizer/core/store/vault.hpp"

#include <climits>
#include <cstring>
#include <system_error>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/fileio.hpp"

#if defined(__APPLE__)
#include <Security/Security.h>
#elif defined(_WIN32)
#include <dpapi.h>
#include <windows.h>
#endif

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void vault_missing() {
  throw AnonymizerError("Словарь операции не найден", "vault-missing");
}

bool is_missing(const AnonymizerError& e) {
  return e.code() == "vault-missing";
}

bool blank(const Bytes& text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string strip(const Bytes& text) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

std::uint32_t length32(size_t size, const char* message, const char* code) {
  if (size > UINT32_MAX) throw AnonymizerError(message, code);
  return static_cast<std::uint32_t>(size);
}

// Releases a framework reference once, whatever path the caller leaves by.
class Released {
 public:
  explicit Released(KeychainCalls& calls) : calls_(calls) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (ref) calls_.CFRelease(ref);
  }
  void* ref = nullptr;

 private:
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
    data = nullptr;
  }
  void* data = nullptr;
  std::uint32_t length = 0;

 private:
  KeychainCalls& calls_;
};

// Frees an output buffer of the data protection calls once.
class LocalBuffer {
 public:
  explicit LocalBuffer(DataProtectionCalls& calls) : calls_(calls) {}
  LocalBuffer(const LocalBuffer&) = delete;
  LocalBuffer& operator=(const LocalBuffer&) = delete;
  ~LocalBuffer() {
    if (blob.pbData) calls_.LocalFree(blob.pbData);
  }
  Bytes bytes() const { return Bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
  DataProtectionCalls::Blob blob;

 private:
  DataProtectionCalls& calls_;
};

#if defined(__APPLE__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
class SecurityFramework : public KeychainCalls {
 public:
  OSStatus SecKeychainOpen(const char* path, void** keychain) override {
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

#if defined(_WIN32)
class Crypt32 : public DataProtectionCalls {
 public:
  bool CryptProtectData(Blob* in, const wchar_t* description, Blob* entropy, void* reserved,
                        void* prompt, std::uint32_t flags, Blob* out) override {
    DATA_BLOB input{in->cbData, in->pbData};
    DATA_BLOB extra{entropy ? entropy->cbData : 0, entropy ? entropy->pbData : nullptr};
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

// ---- MemoryVault ----

void MemoryVault::put(const std::string& account, const Bytes& secret) {
  std::lock_guard lock(mutex_);
  secrets_[account] = secret;
}

Bytes MemoryVault::get(const std::string& account) {
  std::lock_guard lock(mutex_);
  const auto it = secrets_.find(account);
  if (it == secrets_.end()) vault_missing();
  return it->second;
}

void MemoryVault::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  secrets_.erase(account);
}

// ---- SecretServiceVault ----

SecretServiceVault::SecretServiceVault() : SecretServiceVault(Settings{}) {}

SecretServiceVault::SecretServiceVault(Settings settings) : settings_(std::move(settings)) {
#if !defined(__linux__)
  throw AnonymizerError("Secret Service доступен только в Linux", "vault-platform");
#endif
  if (!settings_.program) settings_.program = find_program("secret-tool");
  if (!settings_.program) {
    throw AnonymizerError(
        "Для защищённого хранения в Linux установите libsecret-tools и включите системное "
        "хранилище Secret Service.",
        "vault-platform");
  }
}

ProcessResult SecretServiceVault::_run(const std::string& action, const std::string& account,
                                       const Bytes& input) {
  std::vector<std::string> args{action};
  if (action == "store") args.push_back("--label=Локальное обезличивание");
  args.insert(args.end(), {"service", service, "account", account});
  ProcessOptions options;
  options.environment = child_environment(current_environment(), settings_.packaged);
  options.timeout = settings_.timeout;
  try {
    return run_process(*settings_.program, args, input, options);
  } catch (const ProcessStartError&) {
    throw AnonymizerError("Нет доступа к защищённому хранилищу Linux", "vault-access");
  } catch (const ProcessTimeout&) {
    throw AnonymizerError("Нет доступа к защищённому хранилищу Linux", "vault-access");
  }
}

namespace {

// secret-tool reads at most 8192 bytes of a secret; parts stay well below that.
constexpr size_t kPartSize = 8000;
constexpr std::string_view kPartsHeader = "parts:";

std::string part_account(const std::string& account, size_t k) {
  return account + "#part-" + std::to_string(k);
}

AnonymizerError damaged() {
  return AnonymizerError("Словарь в хранилище Linux повреждён", "vault-read");
}

}  // namespace

void SecretServiceVault::store_text(const std::string& account, const std::string& text) {
  if (_run("store", account, text).exit_code != 0) {
    throw AnonymizerError("Не удалось сохранить словарь в хранилище Linux", "vault-write");
  }
}

std::string SecretServiceVault::lookup_text(const std::string& account) {
  const ProcessResult r = _run("lookup", account, {});
  if (r.exit_code != 0) {
    // secret-tool reports a missing item by a bare failure; anything said is a real error.
    if (blank(r.err)) return {};
    throw AnonymizerError("Нет доступа к словарю в хранилище Linux", "vault-read");
  }
  return strip(r.out);
}

void SecretServiceVault::clear_text(const std::string& account) {
  if (_run("clear", account, {}).exit_code != 0) {
    throw AnonymizerError("Не удалось удалить словарь из хранилища Linux", "vault-delete");
  }
}

size_t SecretServiceVault::stored_parts(const std::string& account) {
  std::string text;
  try {
    text = lookup_text(account);
  } catch (const AnonymizerError&) {
    return 0;  // what cannot be read has no parts to tidy; the store itself reports errors
  }
  if (text.rfind(kPartsHeader, 0) != 0) return 0;
  try {
    return std::stoul(text.substr(kPartsHeader.size()));
  } catch (const std::exception&) {
    return 0;
  }
}

void SecretServiceVault::clear_parts(const std::string& account, size_t first, size_t last) {
  for (size_t k = first; k <= last; ++k)
    clear_text(part_account(account, k));
}

void SecretServiceVault::put(const std::string& account, const Bytes& secret) {
  const std::string text = base64_encode(secret);
  const size_t before = stored_parts(account);
  if (text.size() <= kPartSize) {
    store_text(account, text);
    clear_parts(account, 1, before);
    return;
  }
  // The header goes last: until it is written the account still reads as before.
  const size_t parts = (text.size() + kPartSize - 1) / kPartSize;
  for (size_t k = 1; k <= parts; ++k) {
    store_text(part_account(account, k), text.substr((k - 1) * kPartSize, kPartSize));
  }
  store_text(account, std::string(kPartsHeader) + std::to_string(parts) + ":" + sha256_hex(secret));
  clear_parts(account, parts + 1, before);
}

Bytes SecretServiceVault::get(const std::string& account) {
  std::string text = lookup_text(account);
  if (text.empty()) vault_missing();
  std::string digest;
  if (text.rfind(kPartsHeader, 0) == 0) {
    const size_t colon = text.find(':', kPartsHeader.size());
    size_t parts = 0;
    try {
      parts = std::stoul(text.substr(kPartsHeader.size(), colon - kPartsHeader.size()));
    } catch (const std::exception&) {
      throw damaged();
    }
    if (colon == std::string::npos || parts == 0) throw damaged();
    digest = text.substr(colon + 1);
    text.clear();
    for (size_t k = 1; k <= parts; ++k) {
      const std::string part = lookup_text(part_account(account, k));
      if (part.empty()) throw damaged();
      text += part;
    }
  }
  try {
    Bytes secret = base64_decode(text);
    if (!digest.empty() && sha256_hex(secret) != digest) throw damaged();
    return secret;
  } catch (const Base64Error&) {
    throw damaged();
  }
}

void SecretServiceVault::remove(const std::string& account) {
  try {
    get(account);
  } catch (const AnonymizerError& e) {
    if (is_missing(e)) return;
    throw;
  }
  const size_t parts = stored_parts(account);
  clear_text(account);
  clear_parts(account, 1, parts);
  try {
    get(account);
  } catch (const AnonymizerError& e) {
    if (is_missing(e)) return;
    throw;
  }
  throw AnonymizerError("Не удалось подтвердить удаление словаря Linux", "vault-delete");
}

// ---- KeychainVault ----

std::shared_ptr<KeychainCalls> system_keychain_calls() {
#if defined(__APPLE__)
  return std::make_shared<SecurityFramework>();
#else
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
  if (!calls_) throw AnonymizerError("Связка ключей доступна только на macOS", "vault-platform");
  if (!keychain_path) return;
  Released keychain(*calls_);
  if (calls_->SecKeychainOpen(keychain_path->c_str(), &keychain.ref) != 0) {
    throw AnonymizerError("Не удалось открыть Связку ключей", "vault-open");
  }
  if (password) {
    const std::uint32_t length =
        length32(password->size(), "Не удалось открыть Связку ключей", "vault-unlock");
    if (calls_->SecKeychainUnlock(keychain.ref, length, password->data(), true) != 0) {
      throw AnonymizerError("Не удалось открыть Связку ключей", "vault-unlock");
    }
  }
  keychain_ = keychain.ref;
  keychain.ref = nullptr;
}

KeychainVault::~KeychainVault() {
  if (keychain_) calls_->CFRelease(keychain_);
}

void KeychainVault::put(const std::string& account, const Bytes& secret) {
  static const char* kWrite = "Не удалось сохранить словарь в Связке ключей";
  const std::uint32_t length = length32(secret.size(), kWrite, "vault-write");
  Released item(*calls_);
  FreedContent content(*calls_);
  KeychainCalls::OSStatus status = calls_->SecKeychainFindGenericPassword(
      keychain_, static_cast<std::uint32_t>(service.size()), service.data(),
      static_cast<std::uint32_t>(account.size()), account.data(), &content.length, &content.data,
      &item.ref);
  if (status == 0) {
    content.free();
    status =
        calls_->SecKeychainItemModifyAttributesAndData(item.ref, nullptr, length, secret.data());
  } else if (status == KeychainCalls::kItemNotFound) {
    Released added(*calls_);
    status = calls_->SecKeychainAddGenericPassword(
        keychain_, static_cast<std::uint32_t>(service.size()), service.data(),
        static_cast<std::uint32_t>(account.size()), account.data(), length, secret.data(),
        &added.ref);
  }
  if (status != 0) throw AnonymizerError(kWrite, "vault-write");
}

Bytes KeychainVault::get(const std::string& account) {
  Released item(*calls_);
  FreedContent content(*calls_);
  const KeychainCalls::OSStatus status = calls_->SecKeychainFindGenericPassword(
      keychain_, static_cast<std::uint32_t>(service.size()), service.data(),
      static_cast<std::uint32_t>(account.size()), account.data(), &content.length, &content.data,
      &item.ref);
  if (status == KeychainCalls::kItemNotFound) vault_missing();
  if (status != 0) throw AnonymizerError("Нет доступа к словарю в Связке ключей", "vault-read");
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
  if (status != 0) {
    throw AnonymizerError("Не удалось проверить удаление словаря в Связке ключей", "vault-delete");
  }
  content.free();
  status = calls_->SecKeychainItemDelete(item.ref);
  if (status != 0) {
    throw AnonymizerError("Не удалось удалить словарь из Связки ключей", "vault-delete");
  }
}

// ---- KeychainStandIn ----

KeychainCalls::OSStatus KeychainStandIn::injected(const std::string& call) {
  const auto it = fail_next.find(call);
  if (it == fail_next.end()) return 0;
  const OSStatus status = it->second;
  fail_next.erase(it);
  return status;
}

void* KeychainStandIn::new_reference(std::pair<std::string, std::string> item) {
  handles_.push_back(std::make_unique<int>(0));
  void* ref = handles_.back().get();
  references_[ref] = std::move(item);
  return ref;
}

void* KeychainStandIn::new_content(const Bytes& data, std::uint32_t* length) {
  auto buffer = std::make_unique<char[]>(data.size() + 1);
  std::memcpy(buffer.get(), data.data(), data.size());
  void* p = buffer.get();
  contents_[p] = std::move(buffer);
  if (length) *length = static_cast<std::uint32_t>(data.size());
  return p;
}

int KeychainStandIn::outstanding_references() const {
  return static_cast<int>(references_.size());
}
int KeychainStandIn::outstanding_contents() const {
  return static_cast<int>(contents_.size());
}

KeychainCalls::OSStatus KeychainStandIn::SecKeychainOpen(const char*, void** keychain) {
  if (const OSStatus s = injected("SecKeychainOpen")) return s;
  *keychain = new_reference({});
  return 0;
}

KeychainCalls::OSStatus KeychainStandIn::SecKeychainUnlock(void*, std::uint32_t password_length,
                                                           const void* given, bool use_password) {
  if (const OSStatus s = injected("SecKeychainUnlock")) return s;
  const bool matches =
      use_password && std::string(static_cast<const char*>(given), password_length) == password;
  return matches ? 0 : -25293;
}

KeychainCalls::OSStatus KeychainStandIn::SecKeychainFindGenericPassword(
    void*, std::uint32_t service_length, const char* service, std::uint32_t account_length,
    const char* account, std::uint32_t* password_length, void** password_data, void** item) {
  if (const OSStatus s = injected("SecKeychainFindGenericPassword")) return s;
  std::pair key{std::string(service, service_length), std::string(account, account_length)};
  const auto it = items.find(key);
  if (it == items.end()) return kItemNotFound;
  if (password_data) *password_data = new_content(it->second, password_length);
  if (item) *item = new_reference(std::move(key));
  return 0;
}

KeychainCalls::OSStatus KeychainStandIn::SecKeychainAddGenericPassword(
    void*, std::uint32_t service_length, const char* service, std::uint32_t account_length,
    const char* account, std::uint32_t password_length, const void* password_data, void** item) {
  if (const OSStatus s = injected("SecKeychainAddGenericPassword")) return s;
  std::pair key{std::string(service, service_length), std::string(account, account_length)};
  if (items.contains(key)) return -25299;  // duplicate item
  items[key] = Bytes(static_cast<const char*>(password_data), password_length);
  ++items_added;
  if (item) *item = new_reference(std::move(key));
  return 0;
}

KeychainCalls::OSStatus KeychainStandIn::SecKeychainItemModifyAttributesAndData(
    void* item, const void*, std::uint32_t length, const void* data) {
  if (const OSStatus s = injected("SecKeychainItemModifyAttributesAndData")) return s;
  const auto it = references_.find(item);
  if (it == references_.end()) return -50;
  items[it->second] = Bytes(static_cast<const char*>(data), length);
  return 0;
}

KeychainCalls::OSStatus KeychainStandIn::SecKeychainItemFreeContent(void*, void* data) {
  if (!data) return 0;
  if (contents_.erase(data) == 0) ++released_twice;
  return 0;
}

KeychainCalls::OSStatus KeychainStandIn::SecKeychainItemDelete(void* item) {
  if (const OSStatus s = injected("SecKeychainItemDelete")) return s;
  const auto it = references_.find(item);
  if (it == references_.end()) return -50;
  items.erase(it->second);
  return 0;
}

void KeychainStandIn::CFRelease(const void* ref) {
  if (references_.erase(ref) == 0) ++released_twice;
}

// ---- DpapiVault ----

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
  if (!calls_) throw AnonymizerError("Защита DPAPI доступна только в Windows", "vault-platform");
  fs::create_directories(folder_);
}

fs::path DpapiVault::file_for(const std::string& account) const {
  std::u32string kept;
  for (char32_t c : utf8_to_u32(account)) {
    if (is_word(c) || c == U'-') kept += c;
  }
  return folder_ / fs::path(u32_to_utf8(kept) + ".bin");
}

void DpapiVault::put(const std::string& account, const Bytes& secret) {
  static const char* kWrite = "Не удалось защитить словарь средствами Windows";
  Bytes input = secret;
  DataProtectionCalls::Blob in{length32(input.size(), kWrite, "vault-write"),
                               reinterpret_cast<unsigned char*>(input.data())};
  LocalBuffer out(*calls_);
  if (!calls_->CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                DataProtectionCalls::kUiForbidden, &out.blob)) {
    throw AnonymizerError(kWrite, "vault-write");
  }
  replace_file_atomically(file_for(account), out.bytes(), ".vault-");
}

Bytes DpapiVault::get(const std::string& account) {
  const fs::path file = file_for(account);
  if (!fs::exists(file)) vault_missing();
  Bytes data = read_whole_file(file);
  DataProtectionCalls::Blob in{
      length32(data.size(), "Не удалось прочитать словарь Windows", "vault-read"),
      reinterpret_cast<unsigned char*>(data.data())};
  LocalBuffer out(*calls_);
  if (!calls_->CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                  DataProtectionCalls::kUiForbidden, &out.blob)) {
    throw AnonymizerError("Не удалось прочитать словарь Windows", "vault-read");
  }
  return out.bytes();
}

void DpapiVault::remove(const std::string& account) {
  fs::remove(file_for(account));
}

// ---- DataProtectionStandIn ----

namespace {
constexpr char kStandInMark[] = "stand-in:";
Bytes scrambled(Bytes bytes) {
  for (char& c : bytes)
    c = static_cast<char>(c ^ 0x5A);
  return bytes;
}
}  // namespace

unsigned char* DataProtectionStandIn::allocate(const Bytes& bytes) {
  auto buffer = std::make_unique<unsigned char[]>(bytes.size() + 1);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  unsigned char* p = buffer.get();
  buffers_[p] = std::move(buffer);
  return p;
}

bool DataProtectionStandIn::CryptProtectData(Blob* in, const wchar_t*, Blob*, void*, void*,
                                             std::uint32_t flags, Blob* out) {
  last_flags = flags;
  if (fail_protect) return false;
  const Bytes sealed = kStandInMark + user + ":" +
                       scrambled(Bytes(reinterpret_cast<const char*>(in->pbData), in->cbData));
  out->pbData = allocate(sealed);
  out->cbData = static_cast<std::uint32_t>(sealed.size());
  return true;
}

bool DataProtectionStandIn::CryptUnprotectData(Blob* in, wchar_t**, Blob*, void*, void*,
                                               std::uint32_t flags, Blob* out) {
  last_flags = flags;
  if (fail_unprotect) return false;
  const Bytes sealed(reinterpret_cast<const char*>(in->pbData), in->cbData);
  const Bytes head = kStandInMark + user + ":";
  if (sealed.rfind(head, 0) != 0) return false;  // another user's or no protected data
  const Bytes plain = scrambled(sealed.substr(head.size()));
  out->pbData = allocate(plain);
  out->cbData = static_cast<std::uint32_t>(plain.size());
  return true;
}

void* DataProtectionStandIn::LocalFree(void* memory) {
  buffers_.erase(memory);
  return nullptr;
}

// ---- open_vault ----

std::shared_ptr<Vault> open_vault(const fs::path& root, std::optional<fs::path> keychain_path,
                                  std::optional<std::string> password) {
#if defined(__APPLE__)
  return std::make_shared<KeychainVault>(std::move(keychain_path), std::move(password));
#elif defined(_WIN32)
  (void)keychain_path;
  (void)password;
  return std::make_shared<DpapiVault>(root / "vault");
#elif defined(__linux__)
  (void)root;
  (void)keychain_path;
  (void)password;
  return std::make_shared<SecretServiceVault>();
#else
  (void)root;
  (void)keychain_path;
  (void)password;
  throw AnonymizerError(
      "Для этой операционной системы ещё не реализовано защищённое хранение словаря. "
      "Используйте приложение на macOS, Windows или Linux.",
      "vault-platform");
#endif
}

}  // namespace anonymizer
