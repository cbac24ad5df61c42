// The real Secret Service: runs only under the private, throw-away keyring of the test command
// (scripts/with-secret-service), never against the user's own.
#include <gtest/gtest.h>

#include <random>

#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/base/process.hpp"
#include "anonymizer/core/store/vault.hpp"
#include "anonymizer/core/store/vault_linux.hpp"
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

// secret-tool silently keeps only the first 8192 bytes of its input: real dictionaries are
// larger, so they must come back whole.
TEST_F(RealSecretService, LargeSecretsRoundTripInParts) {
  SecretServiceVault v;
  const std::string account = prefix + "QZ-2025-000002";
  std::string big;
  for (int i = 0; i < 31000; ++i)
    big += static_cast<char>((i * 7919) % 251);
  v.put(account, big);
  EXPECT_EQ(v.get(account), big);
  const auto lookup = [&](const std::string& name) {
    return run_process(*find_program("secret-tool"),
                       {"lookup", "service", "local.anonymizer", "account", name}, "")
        .out;
  };
  EXPECT_EQ(lookup(account).rfind("parts:6:", 0), 0u);
  EXPECT_FALSE(lookup(account + "#part-6").empty());

  // A shorter secret replaces it whole, leaving no parts behind.
  v.put(account, "короткий");
  EXPECT_EQ(v.get(account), "короткий");
  EXPECT_TRUE(lookup(account + "#part-1").empty());

  v.put(account, big + big);
  run_process(*find_program("secret-tool"),
              {"clear", "service", "local.anonymizer", "account", account + "#part-3"}, "");
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-read: Словарь в хранилище Linux повреждён");
  v.put(account, big);
  v.remove(account);
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-missing: Словарь операции не найден");
  EXPECT_TRUE(lookup(account + "#part-1").empty());
}

// A write cut short (a crash, a kill) leaves parts with original values and no entry naming
// them. Removal, as recovery and deletion do it, must find and clear them all the same.
TEST_F(RealSecretService, PartsOfAHalfWrittenSecretAreRemoved) {
  SecretServiceVault v;
  const std::string account = prefix + "QZ-2025-000003";
  const auto secret_tool = [&](const std::vector<std::string>& args, const std::string& input) {
    return run_process(*find_program("secret-tool"), args, input);
  };
  const auto lookup = [&](const std::string& name) {
    return secret_tool({"lookup", "service", "local.anonymizer", "account", name}, "").out;
  };
  for (const char* part : {"#part-1", "#part-2", "#part-3"}) {
    ASSERT_EQ(secret_tool(
                  {"store", "--label=x", "service", "local.anonymizer", "account", account + part},
                  "SXZhbm92IEl2YW4=")
                  .exit_code,
              0);
  }
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-missing: Словарь операции не найден");
  EXPECT_EQ(code_of([&] { v.remove(account); }), "ok");
  for (const char* part : {"#part-1", "#part-2", "#part-3"})
    EXPECT_TRUE(lookup(account + part).empty()) << part;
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
  const ProcessResult stored = run_process(
      *find_program("secret-tool"),
      {"store", "--label=x", "service", "local.anonymizer", "account", account}, "это не Base64");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-read: Словарь в хранилище Linux повреждён");
  // Deletion reads first, so a damaged secret is reported rather than removed blindly.
  EXPECT_EQ(code_of([&] { v.remove(account); }), "vault-read: Словарь в хранилище Linux повреждён");
  run_process(*find_program("secret-tool"),
              {"clear", "service", "local.anonymizer", "account", account}, "");
  EXPECT_EQ(code_of([&] { v.get(account); }), "vault-missing: Словарь операции не найден");
}

}  // namespace
}  // namespace anonymizer
