// The secret store: account name -> secret bytes, kept by the operating system.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "anonymizer/core/utf.hpp"

namespace anonymizer {

class Vault {
 public:
  virtual ~Vault() = default;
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

}  // namespace anonymizer
