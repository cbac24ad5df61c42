// A secret store kept in files, so that what one process stores another finds: a build or a
// restoration killed in a child process is recovered in the test's own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/store/vault.hpp"
#include "support.hpp"

namespace test_support {

// One file per account in the folder. `on_call` runs at "put" (before the file is written),
// "put-done" (after) and "remove" (before the file goes), and may end the process there.
class FileVault : public anonymizer::Vault {
 public:
  explicit FileVault(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
  }

  void put(const std::string& account, const anonymizer::Bytes& secret) override {
    if (on_call) on_call("put", account);
    write_file(file(account), secret);
    if (on_call) on_call("put-done", account);
  }
  anonymizer::Bytes get(const std::string& account) override {
    if (!fs::exists(file(account))) {
      throw anonymizer::AnonymizerError("Словарь операции не найден", "vault-missing");
    }
    return read_file(file(account));
  }
  void remove(const std::string& account) override {
    if (on_call) on_call("remove", account);
    fs::remove(file(account));
  }

  std::function<void(const std::string& call, const std::string& account)> on_call;

 private:
  // The account's bytes in hexadecimal: a plain file name for any account, and a distinct one.
  fs::path file(const std::string& account) const {
    static const char* digits = "0123456789abcdef";
    std::string name;
    for (unsigned char c : account) {
      name += digits[c >> 4];
      name += digits[c & 15];
    }
    return folder_ / name;
  }

  fs::path folder_;
};

}  // namespace test_support
