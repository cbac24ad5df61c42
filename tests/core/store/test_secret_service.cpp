// The real Secret Service: runs only under the private, throw-away keyring of the test command
// (scripts/with-secret-service), never against the user's own.
#include <gtest/gtest.h>

#include <random>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/store/vault.hpp"
#include "anonymizer/core/store/vault_linux.hpp"
#include "keyring.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

using test_support::code_of;

struct RealSecretService : ::testing::Test {
  void SetUp() override {
    if (!test_support::private_secret_service()) {
      GTEST_SKIP() << "run under scripts/with-secret-service";
    }
    std::random_device rd;
    prefix = "test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + ":";
  }
  std::string prefix;  // test programs run in parallel against one keyring

  // `secret-tool` itself, as a user or an earlier version of the program reaches the store.
  static ProcessResult secret_tool(const std::vector<std::string>& args, const std::string& in) {
    return run_process(*find_program("secret-tool"), args, in);
  }
  static std::string lookup(const std::string& account) {
    return secret_tool({"lookup", "service", "local.anonymizer", "account", account}, "").out;
  }
  static void store(const std::string& account, const std::string& text) {
    ASSERT_EQ(
        secret_tool({"store", "--label=x", "service", "local.anonymizer", "account", account}, text)
            .exit_code,
        0);
  }
  static void clear(const std::string& account) {
    secret_tool({"clear", "service", "local.anonymizer", "account", account}, "");
  }
};

TEST_F(RealSecretService, PutGetReplaceDelete) {
  SecretServiceVault v;
  const std::string account = prefix + "QZ-2025-000001";
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-missing: Словарь операции не найден");
  EXPECT_EQ(code_of([&] { v.remove(account); }), "ok");
  std::string binary;
  for (int i = 0; i < 256; ++i)
    binary += static_cast<char>(i);
  v.put(account, "первый");
  v.put(account, binary + "BEGIN TRANSACTION;\nINSERT 'x''y'");
  EXPECT_EQ(v.get(account), binary + "BEGIN TRANSACTION;\nINSERT 'x''y'");
  v.remove(account);
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-missing: Словарь операции не найден");
}

// A secret of any size is one item, and `secret-tool` (what a user or a script has) finds it
// under the same attributes.
TEST_F(RealSecretService, LargeSecretIsOneItemThatSecretToolFinds) {
  SecretServiceVault v;
  const std::string account = prefix + "QZ-2025-000002";
  std::string big;
  for (int i = 0; i < 300000; ++i)
    big += static_cast<char>((i * 7919LL) % 251);
  v.put(account, big);
  EXPECT_EQ(v.get(account), big);
  // Compared as a flag: a failure must not print a third of a megabyte.
  EXPECT_TRUE(lookup(account).starts_with(base64_encode(big)));
  EXPECT_TRUE(lookup(account + "#part-1").empty());
  v.remove(account);
  EXPECT_TRUE(lookup(account).empty());
}

// Earlier versions kept long secrets in parts: they still read, a new write keeps them whole
// and drops the parts, a removal takes every part, also those of a write cut short.
TEST_F(RealSecretService, SecretsInPartsOfEarlierVersions) {
  SecretServiceVault v;
  const std::string account = prefix + "QZ-2025-000003";
  std::string secret;
  for (int i = 0; i < 20000; ++i)
    secret += static_cast<char>((i * 31) % 256);
  const std::string text = base64_encode(secret);
  const auto write_in_parts = [&] {
    const size_t parts = (text.size() + 7999) / 8000;
    for (size_t k = 1; k <= parts; ++k)
      store(account + "#part-" + std::to_string(k), text.substr((k - 1) * 8000, 8000));
    store(account, "parts:" + std::to_string(parts) + ":" + sha256_hex(secret));
    return parts;
  };
  ASSERT_EQ(write_in_parts(), 4u);
  EXPECT_EQ(v.get(account), secret);
  clear(account + "#part-3");
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-read: Словарь в хранилище Linux повреждён");

  write_in_parts();
  v.put(account, "целиком");
  EXPECT_EQ(v.get(account), "целиком");
  for (int k = 1; k <= 4; ++k)
    EXPECT_TRUE(lookup(account + "#part-" + std::to_string(k)).empty()) << k;

  // A removal of an earlier version stopped half-way: the entry and the first parts gone, the
  // rest left with gaps. Removing again finds all of them.
  write_in_parts();
  clear(account);
  clear(account + "#part-1");
  clear(account + "#part-3");
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-missing: Словарь операции не найден");
  EXPECT_EQ(code_of([&] { v.remove(account); }), "ok");
  for (int k = 1; k <= 4; ++k)
    EXPECT_TRUE(lookup(account + "#part-" + std::to_string(k)).empty()) << k;
}

TEST_F(RealSecretService, AccountsAreSeparate) {
  SecretServiceVault v;
  v.put(prefix + "a", "1");
  v.put(prefix + "pending:a", "2");
  EXPECT_EQ(v.get(prefix + "a"), "1");
  v.remove(prefix + "a");
  EXPECT_EQ(v.get(prefix + "pending:a"), "2");
  v.remove(prefix + "pending:a");
}

TEST_F(RealSecretService, StoredValueThatIsNotBase64) {
  SecretServiceVault v;
  const std::string account = prefix + "broken";
  // Written past our store, as another program (or a damaged keyring) could leave it.
  store(account, "это не Base64");
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-read: Словарь в хранилище Linux повреждён");
  // What cannot be read can still be removed: removing is what the user asked for.
  EXPECT_EQ(code_of([&] { v.remove(account); }), "ok");
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-missing: Словарь операции не найден");
}

// A locked collection is never an absent secret: every call says it is locked and changes
// nothing; once unlocked, everything is there as before.
TEST_F(RealSecretService, LockedCollectionIsNeverMissing) {
  SecretServiceVault v;
  const std::string account = prefix + "QZ-2025-000004";
  v.put(account, "ключ");
  {
    test_support::LockedKeyring locked;
    const std::string kLocked =
        "vault-locked: Хранилище секретов Linux заблокировано. Разблокируйте его и повторите: "
        "пока оно заблокировано, ничего не изменено.";
    EXPECT_EQ(code_of([&] { v.get(account); }), kLocked);
    EXPECT_EQ(code_of([&] { v.remove(account); }), kLocked);
    EXPECT_EQ(code_of([&] { v.put(account, "другой"); }), kLocked);
    EXPECT_EQ(code_of([&] { v.get(prefix + "never-written"); }), kLocked);
  }
  EXPECT_EQ(v.get(account), "ключ");
  v.remove(account);
}

}  // namespace
}  // namespace anonymizer
