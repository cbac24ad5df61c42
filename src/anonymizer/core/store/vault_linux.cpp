#include "anonymizer/core/store/vault_linux.hpp"

#if defined(__linux__)
#include <libsecret/secret.h>
#endif

#include <string_view>
#include <vector>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/store/vault_internal.hpp"

namespace anonymizer {

namespace {

using vault_internal::vault_missing;

constexpr std::string_view kPartsHeader = "parts:";
constexpr const char* kLabel = "Локальное обезличивание";

std::string strip(std::string_view text) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

std::string part_account(const std::string& account, size_t k) {
  return account + "#part-" + std::to_string(k);
}

AnonymizerError damaged() {
  return AnonymizerError("Словарь в хранилище Linux повреждён", errc::kVaultRead);
}

[[noreturn]] void no_access() {
  throw AnonymizerError("Нет доступа к защищённому хранилищу Linux", errc::kVaultAccess);
}

}  // namespace

#if defined(__linux__)

namespace {

[[noreturn]] void locked() {
  throw AnonymizerError(
      "Хранилище секретов Linux заблокировано. Разблокируйте его и повторите: пока оно "
      "заблокировано, ничего не изменено.",
      errc::kVaultLocked);
}

// A GError that is freed with its scope.
struct Error {
  GError* error = nullptr;
  ~Error() { g_clear_error(&error); }
  GError** operator&() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

// The attribute table of a search or a store; the strings are ours and outlive it.
struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const std::string& service, const std::string* account) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account) {
      g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
    }
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// The items a search found, released with the list.
struct Items {
  GList* list = nullptr;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

SecretService* proxy(void* p) {
  return static_cast<SecretService*>(p);
}

// Every item with these attributes, locked ones included: a locked item is never taken for
// an absent one. Raises "vault-access" when the service does not answer.
void search(SecretService* service, GHashTable* attributes, Items& out) {
  Error error;
  out.list =
      secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  if (error) no_access();
}

// Raises "vault-locked" when the default collection, where every item goes, is locked: a
// service may hide the items of a locked collection from a search, so finding nothing there
// proves nothing, and a write there would make the service ask for the password.
void refuse_when_locked(SecretService* service) {
  Error error;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) no_access();
  if (!collection) return;
  const bool is_locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (is_locked) locked();
}

}  // namespace

SecretServiceVault::SecretServiceVault() = default;

SecretServiceVault::~SecretServiceVault() {
  if (service_proxy_) g_object_unref(proxy(service_proxy_));
}

void* SecretServiceVault::connection() {
  if (!service_proxy_) {
    Error error;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error || !s) no_access();
    service_proxy_ = s;
  }
  return service_proxy_;
}

std::optional<std::string> SecretServiceVault::lookup_text(const std::string& account) {
  SecretService* s = proxy(connection());
  Attributes attributes(service, &account);
  Items items;
  search(s, attributes.table, items);
  if (!items.list) {
    refuse_when_locked(s);
    return std::nullopt;
  }
  auto* item = static_cast<SecretItem*>(items.list->data);
  if (secret_item_get_locked(item)) locked();
  Error error;
  if (!secret_item_load_secret_sync(item, nullptr, &error)) {
    throw AnonymizerError("Нет доступа к словарю в хранилище Linux", errc::kVaultRead);
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) throw AnonymizerError("Нет доступа к словарю в хранилище Linux", errc::kVaultRead);
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string text = strip(std::string_view(data, length));
  secret_value_unref(value);
  return text;
}

void SecretServiceVault::store_text(const std::string& account, const std::string& text) {
  SecretService* s = proxy(connection());
  refuse_when_locked(s);
  Attributes attributes(service, &account);
  SecretValue* value =
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  Error error;
  const gboolean stored = secret_service_store_sync(s, nullptr, attributes.table, nullptr, kLabel,
                                                    value, nullptr, &error);
  secret_value_unref(value);
  if (!stored || error) {
    throw AnonymizerError("Не удалось сохранить словарь в хранилище Linux", errc::kVaultWrite);
  }
}

bool SecretServiceVault::clear(const std::string& account) {
  SecretService* s = proxy(connection());
  Attributes attributes(service, &account);
  Items items;
  search(s, attributes.table, items);
  for (GList* l = items.list; l; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) locked();
  }
  for (GList* l = items.list; l; l = l->next) {
    Error error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &error)) {
      throw AnonymizerError("Не удалось удалить словарь из хранилища Linux", errc::kVaultDelete);
    }
  }
  return items.list != nullptr;
}

void SecretServiceVault::clear_parts(const std::string& account) {
  // Parts were written before the entry that named them, so a write that was cut short left
  // parts that no entry names, with gaps where a removal stopped: every one of them is found
  // by its name, not by counting.
  SecretService* s = proxy(connection());
  Attributes attributes(service, nullptr);
  Items items;
  search(s, attributes.table, items);
  const std::string prefix = account + "#part-";
  std::vector<std::string> parts;
  for (GList* l = items.list; l; l = l->next) {
    GHashTable* found = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
    const auto* name = static_cast<const char*>(g_hash_table_lookup(found, "account"));
    if (name && std::string_view(name).starts_with(prefix)) parts.emplace_back(name);
    g_hash_table_unref(found);
  }
  for (const std::string& part : parts)
    clear(part);
}

#else

SecretServiceVault::SecretServiceVault() {
  throw AnonymizerError("Secret Service доступен только в Linux", errc::kVaultPlatform);
}
SecretServiceVault::~SecretServiceVault() = default;
std::optional<std::string> SecretServiceVault::lookup_text(const std::string&) {
  no_access();
}
void SecretServiceVault::store_text(const std::string&, const std::string&) {
  no_access();
}
bool SecretServiceVault::clear(const std::string&) {
  no_access();
}
void SecretServiceVault::clear_parts(const std::string&) {
  no_access();
}
void* SecretServiceVault::connection() {
  no_access();
}

#endif

void SecretServiceVault::put(const std::string& account, const Bytes& secret) {
  std::lock_guard lock(mutex_);
  const std::optional<std::string> before = lookup_text(account);
  store_text(account, base64_encode(secret));
  // A secret that an earlier version kept in parts is now whole; its parts go.
  if (before && before->starts_with(kPartsHeader)) clear_parts(account);
}

Bytes SecretServiceVault::get(const std::string& account) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> text = lookup_text(account);
  if (!text || text->empty()) vault_missing();
  std::string digest;
  if (text->starts_with(kPartsHeader)) {
    const size_t colon = text->find(':', kPartsHeader.size());
    size_t parts = 0;
    try {
      parts = std::stoul(text->substr(kPartsHeader.size(), colon - kPartsHeader.size()));
    } catch (const std::exception&) {
      throw damaged();
    }
    if (colon == std::string::npos || parts == 0) throw damaged();
    digest = text->substr(colon + 1);
    text->clear();
    for (size_t k = 1; k <= parts; ++k) {
      const std::optional<std::string> part = lookup_text(part_account(account, k));
      if (!part || part->empty()) throw damaged();
      *text += *part;
    }
  }
  try {
    Bytes secret = base64_decode(*text);
    if (!digest.empty() && sha256_hex(secret) != digest) throw damaged();
    return secret;
  } catch (const Base64Error&) {
    throw damaged();
  }
}

void SecretServiceVault::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  // Whatever the entry holds, even a damaged one, goes: removing is what was asked.
  clear(account);
  clear_parts(account);
  if (lookup_text(account)) {
    throw AnonymizerError("Не удалось подтвердить удаление словаря Linux", errc::kVaultDelete);
  }
}

}  // namespace anonymizer
