// Where each operation's dictionary lives: its dump sealed (XChaCha20-Poly1305, libsodium's
// secretstream) in the file "dictionaries/{id}.sealed" of the data folder, under a random
// 256-bit key that the secret store keeps as the operation's one small secret. The secret
// stays in the secret store; the bulk lies beside it, unreadable without it. Dictionaries of
// earlier versions, kept whole (or in parts) in the secret store itself, still read.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "anonymizer/core/base/utf.hpp"
#include "anonymizer/core/store/vault.hpp"

namespace anonymizer {

inline constexpr size_t kDictionaryKeySize = 32;

// Overwrites the bytes (plaintext of a dictionary, a key) before the memory is given back.
void wipe(Bytes& bytes) noexcept;

// The dump sealed under the key, bound to the operation id (a file of another operation does
// not open under this one's key).
Bytes seal_dictionary(const Bytes& dump, const unsigned char* key, const std::string& id);
// The dump again; raises "dictionary-damaged" for a file that is cut short, altered, sealed
// under another key or for another id.
Bytes open_sealed_dictionary(const Bytes& sealed, const unsigned char* key, const std::string& id);

class SealedDictionaries {
 public:
  SealedDictionaries(std::shared_ptr<Vault> vault, std::filesystem::path root);

  // Seals the dump into the operation's file (replaced atomically, flushed), then keeps its
  // new key in the store under the id. A failure of either is raised; the caller's roll-back
  // removes what was written.
  void put(const std::string& id, const Bytes& dump);
  // The operation's dump (the caller wipes it after use). "vault-missing" when the store holds
  // nothing under the id; "dictionary-damaged" when the key's file is missing or damaged; the
  // store's own errors (a locked store) pass.
  Bytes get(const std::string& id);
  // Removes the key first (the file is then unreadable) and then the file; either being
  // missing already is no error, so a removal that was cut short is finished by repeating it.
  void remove(const std::string& id);
  // The two steps of `remove`, for a caller that records progress between them.
  void remove_key(const std::string& id);
  void remove_file(const std::string& id);
  // Whether the store or the folder still holds anything of the id.
  bool holds(const std::string& id);

  std::filesystem::path file_for(const std::string& id) const;
  Vault& vault() { return *vault_; }

 private:
  std::shared_ptr<Vault> vault_;
  std::filesystem::path folder_;
};

}  // namespace anonymizer
