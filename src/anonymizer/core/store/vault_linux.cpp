#include "anonymizer/core/store/vault_linux.hpp"

#include <string_view>
#include <vector>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/store/vault_internal.hpp"

namespace anonymizer {

namespace {

using vault_internal::vault_missing;

bool is_missing(const AnonymizerError& e) {
  return e.code() == errc::kVaultMissing;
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

// secret-tool reads at most 8192 bytes of a secret; parts stay well below that.
constexpr size_t kPartSize = 8000;
constexpr std::string_view kPartsHeader = "parts:";

std::string part_account(const std::string& account, size_t k) {
  return account + "#part-" + std::to_string(k);
}

AnonymizerError not_confirmed() {
  return AnonymizerError("Не удалось подтвердить удаление словаря Linux", errc::kVaultDelete);
}

AnonymizerError damaged() {
  return AnonymizerError("Словарь в хранилище Linux повреждён", errc::kVaultRead);
}

}  // namespace

SecretServiceVault::SecretServiceVault() : SecretServiceVault(Settings{}) {}

SecretServiceVault::SecretServiceVault(Settings settings) : settings_(std::move(settings)) {
#if !defined(__linux__)
  throw AnonymizerError("Secret Service доступен только в Linux", errc::kVaultPlatform);
#endif
  if (!settings_.program) settings_.program = find_program("secret-tool");
  if (!settings_.program) {
    throw AnonymizerError(
        "Для защищённого хранения в Linux установите libsecret-tools и включите системное "
        "хранилище Secret Service.",
        errc::kVaultPlatform);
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
    throw AnonymizerError("Нет доступа к защищённому хранилищу Linux", errc::kVaultAccess);
  } catch (const ProcessTimeout&) {
    throw AnonymizerError("Нет доступа к защищённому хранилищу Linux", errc::kVaultAccess);
  }
}

void SecretServiceVault::store_text(const std::string& account, const std::string& text) {
  if (_run("store", account, text).exit_code != 0) {
    throw AnonymizerError("Не удалось сохранить словарь в хранилище Linux", errc::kVaultWrite);
  }
}

std::string SecretServiceVault::lookup_text(const std::string& account) {
  const ProcessResult r = _run("lookup", account, {});
  if (r.exit_code != 0) {
    // secret-tool reports a missing item by a bare failure; anything said is a real error.
    if (blank(r.err)) return {};
    throw AnonymizerError("Нет доступа к словарю в хранилище Linux", errc::kVaultRead);
  }
  return strip(r.out);
}

void SecretServiceVault::clear_text(const std::string& account) {
  if (_run("clear", account, {}).exit_code != 0) {
    throw AnonymizerError("Не удалось удалить словарь из хранилища Linux", errc::kVaultDelete);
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

void SecretServiceVault::clear_unnamed_parts(const std::string& account, size_t first) {
  for (size_t k = first; !lookup_text(part_account(account, k)).empty(); ++k) {
    clear_text(part_account(account, k));
    if (!lookup_text(part_account(account, k)).empty()) throw not_confirmed();
  }
}

void SecretServiceVault::remove(const std::string& account) {
  bool present = true;
  try {
    get(account);
  } catch (const AnonymizerError& e) {
    if (!is_missing(e)) throw;
    present = false;
  }
  const size_t parts = present ? stored_parts(account) : 0;
  if (present) clear_text(account);
  clear_parts(account, 1, parts);
  // Parts are written before the entry that names them, so a write that was cut short leaves
  // parts that no entry names; they hold original values and go too.
  clear_unnamed_parts(account, parts + 1);
  if (!present) return;
  try {
    get(account);
  } catch (const AnonymizerError& e) {
    if (is_missing(e)) return;
    throw;
  }
  throw not_confirmed();
}

}  // namespace anonymizer
