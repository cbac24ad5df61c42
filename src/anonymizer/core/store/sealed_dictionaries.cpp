/*
 * Seals each dictionary dump into its own file and keeps the key apart from it, in the vault.
 * Writing generates a fresh key, seals the dump chunk by chunk, replaces the file and then stores
 * the prefixed key; reading takes these steps backwards. The operation id is authenticated with
 * each chunk, so the key, the id and the file must all belong together. The sealing and opening
 * loops have to agree on the layout of header, length and chunk.
 */
#include "anonymizer/core/store/sealed_dictionaries.hpp"

#include <sodium.h>

#include <cstring>
#include <system_error>

#include "anonymizer/core/base/error_codes.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/faults.hpp"
#include "anonymizer/core/base/fileio.hpp"

namespace anonymizer {
namespace fs = std::filesystem;

namespace {

using State = crypto_secretstream_xchacha20poly1305_state;
constexpr size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr size_t kTagBytes = crypto_secretstream_xchacha20poly1305_ABYTES;
// Key generation fills as many bytes as libsodium defines, so a smaller buffer would be overrun.
static_assert(crypto_secretstream_xchacha20poly1305_KEYBYTES == kDictionaryKeySize);

// File: magic, stream header, then chunks of (4-byte little-endian length, sealed chunk); the
// last chunk carries the final tag, so a file cut at a chunk boundary does not open either.
constexpr std::string_view kMagic = "QZSEAL1\n";
// Size of the plaintext in a chunk, 1 MiB; the sealed chunk is longer by kTagBytes.
constexpr size_t kChunk = 1 << 20;
// The secret under the operation id: this prefix and the raw key. Anything else there is a
// dump that an earlier version kept in the store itself.
constexpr std::string_view kKeyPrefix = "sealed-dictionary-key:1:";

AnonymizerError damaged(const char* detail) {
  return AnonymizerError(
      std::string("Словарь операции повреждён и не может быть прочитан: ") + detail,
      errc::kDictionaryDamaged);
}

void init_sodium() {
  // sodium_init returns 1 when it has already run, so repeated calls are fine and only a negative
  // result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium не инициализирован");
}

// A key in locked memory (kept out of swap and core dumps), wiped when it goes.
struct Key {
  unsigned char bytes[kDictionaryKeySize];
  Key() { sodium_mlock(bytes, sizeof bytes); }
  ~Key() { sodium_munlock(bytes, sizeof bytes); }  // also wipes
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

void wipe(Bytes& bytes) noexcept {
  // sodium_memzero is not optimized away, as a plain memset before a release could be. It must
  // precede clear, after which the size is zero.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

Bytes seal_dictionary(const Bytes& dump, const unsigned char* key, const std::string& id) {
  init_sodium();
  State state;
  Bytes out(kMagic);
  out.resize(kMagic.size() + kHeaderBytes);
  crypto_secretstream_xchacha20poly1305_init_push(
      &state, reinterpret_cast<unsigned char*>(out.data() + kMagic.size()), key);
  // Reserves room for all chunks up front. A dump of 2.5 MiB needs 3 chunks, each adding 4 length
  // bytes and kTagBytes; an exact multiple of the chunk size merely reserves for one chunk too
  // many.
  out.reserve(out.size() + dump.size() + (dump.size() / kChunk + 1) * (kTagBytes + 4));
  size_t at = 0;
  // Runs at least once, so an empty dump still yields one chunk carrying the final tag, without
  // which it could not be opened.
  do {
    const size_t n = std::min(kChunk, dump.size() - at);
    // For a dump of exactly 2 MiB the second chunk is already the last, so no empty chunk follows
    // it.
    const bool last = at + n == dump.size();
    const size_t sealed = n + kTagBytes;
    const size_t start = out.size();
    out.resize(start + 4 + sealed);
    // The length covers the tag as well: a full chunk is 1048576 + 17 = 1048593 bytes, stored as
    // 11 00 10 00 in hexadecimal.
    for (int i = 0; i < 4; ++i)
      out[start + i] = static_cast<char>((sealed >> (8 * i)) & 0xff);
    // The id goes in as additional data: it is authenticated but not stored in the file, so the
    // reader has to supply the same one.
    crypto_secretstream_xchacha20poly1305_push(
        &state, reinterpret_cast<unsigned char*>(out.data() + start + 4), nullptr,
        bytes_of(dump) + at, n, bytes_of(id), id.size(),
        last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0);
    at += n;
  } while (at < dump.size());
  // The stream state contains key material.
  sodium_memzero(&state, sizeof state);
  return out;
}

Bytes open_sealed_dictionary(const Bytes& sealed, const unsigned char* key, const std::string& id) {
  init_sodium();
  // The size is checked first so that reading the header below stays inside the buffer.
  if (sealed.size() < kMagic.size() + kHeaderBytes || !sealed.starts_with(kMagic)) {
    throw damaged("файл словаря не распознан");
  }
  State state;
  if (crypto_secretstream_xchacha20poly1305_init_pull(&state, bytes_of(sealed) + kMagic.size(),
                                                      key) != 0) {
    throw damaged("заголовок файла словаря повреждён");
  }
  Bytes dump;
  size_t at = kMagic.size() + kHeaderBytes;
  bool final = false;
  while (!final) {
    // The position never passes the end, so the subtraction cannot wrap. A file cut exactly
    // between two chunks is caught here, with 0 bytes left and no final tag seen.
    if (sealed.size() - at < 4) {
      wipe(dump);
      throw damaged("файл словаря обрезан");
    }
    size_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<size_t>(static_cast<unsigned char>(sealed[at + i])) << (8 * i);
    at += 4;
    // The length is not authenticated by itself, so it is bounded before use: below kTagBytes the
    // resize would wrap around, and beyond the remaining bytes the read would leave the buffer.
    if (n < kTagBytes || n > sealed.size() - at) {
      wipe(dump);
      throw damaged("файл словаря обрезан");
    }
    const size_t start = dump.size();
    dump.resize(start + n - kTagBytes);
    unsigned char tag = 0;
    // Fails if the chunk was altered or moved, or if the key or id differs. Plaintext of earlier
    // chunks is wiped before the error is raised, so a partial dump is never returned.
    if (crypto_secretstream_xchacha20poly1305_pull(
            &state, reinterpret_cast<unsigned char*>(dump.data() + start), nullptr, &tag,
            bytes_of(sealed) + at, n, bytes_of(id), id.size()) != 0) {
      wipe(dump);
      throw damaged("файл словаря изменён или не подходит к ключу операции");
    }
    at += n;
    final = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
  }
  sodium_memzero(&state, sizeof state);
  // Whatever follows the final chunk was not authenticated, so the file is refused as a whole.
  if (at != sealed.size()) {
    wipe(dump);
    throw damaged("в файле словаря лишние данные");
  }
  return dump;
}

SealedDictionaries::SealedDictionaries(std::shared_ptr<Vault> vault, fs::path root)
    : vault_(std::move(vault)), folder_(std::move(root) / "dictionaries") {}

fs::path SealedDictionaries::file_for(const std::string& id) const {
  return folder_ / (id + ".sealed");
}

// Each call makes a new key, so no key seals two dumps. The file is written before the vault
// entry; if sealing or writing fails, the vault has not been touched.
void SealedDictionaries::put(const std::string& id, const Bytes& dump) {
  init_sodium();
  Key key;
  crypto_secretstream_xchacha20poly1305_keygen(key.bytes);
  faults::at(faults::Step::create);
  fs::create_directories(folder_);
  replace_file_atomically(file_for(id), seal_dictionary(dump, key.bytes, id), ".sealed-");
  Bytes secret(kKeyPrefix);
  secret.append(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes);
  try {
    vault_->put(id, secret);
  } catch (...) {
    // The local copy of the key is wiped on the failing path as well, and the original error goes
    // on to the caller.
    wipe(secret);
    throw;
  }
  wipe(secret);
}

Bytes SealedDictionaries::get(const std::string& id) {
  Bytes secret = vault_->get(id);
  if (!secret.starts_with(kKeyPrefix)) return secret;  // an earlier version's dump
  // The exact length ensures that the copy below fills the key completely without reading past the
  // secret.
  if (secret.size() != kKeyPrefix.size() + kDictionaryKeySize) {
    wipe(secret);
    throw damaged("ключ словаря повреждён");
  }
  Key key;
  std::memcpy(key.bytes, secret.data() + kKeyPrefix.size(), kDictionaryKeySize);
  wipe(secret);
  Bytes sealed;
  // The key exists but its file does not, so this is reported as damage rather than as a missing
  // dictionary. Other read errors, such as denied access, pass through unchanged.
  try {
    sealed = read_whole_file(file_for(id));
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    throw damaged("файл словаря не найден");
  } catch (const NotRegularFile&) {
    throw damaged("файл словаря не найден");
  }
  return open_sealed_dictionary(sealed, key.bytes, id);
}

void SealedDictionaries::remove(const std::string& id) {
  remove_key(id);
  remove_file(id);
}

void SealedDictionaries::remove_key(const std::string& id) {
  vault_->remove(id);
}

void SealedDictionaries::remove_file(const std::string& id) {
  faults::at(faults::Step::remove);
  // Returns false without throwing when the file is already gone, which lets an interrupted
  // removal be repeated.
  fs::remove(file_for(id));
}

// Looks for the file first and asks the vault only when there is none. Just the vault's "missing"
// error means no; any other failure is passed on, since it leaves the question open.
bool SealedDictionaries::holds(const std::string& id) {
  if (fs::exists(file_for(id))) return true;
  try {
    vault_->get(id);
    return true;
  } catch (const AnonymizerError& e) {
    if (e.code() != errc::kVaultMissing) throw;
  }
  return false;
}

}  // namespace anonymizer
