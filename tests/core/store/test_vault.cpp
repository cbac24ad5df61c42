// Stores whose platform is not this one run through our stand-ins; the Secret Service
// store runs here against scripted programs (real store: test_secret_service.cpp).
#include "anonymizer/core/store/vault.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "anonymizer/core/base/digest.hpp"
#include "anonymizer/core/base/errors.hpp"
#include "anonymizer/core/store/vault_linux.hpp"
#include "anonymizer/core/store/vault_macos.hpp"
#include "anonymizer/core/store/vault_windows.hpp"
#include "faulty_vault.hpp"
#include "platform_stand_ins.hpp"
#include "support.hpp"

namespace anonymizer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_script;

using test_support::code_of;

const std::string kMissing = "vault-missing: Словарь операции не найден";

// ---- MemoryVault ----

TEST(MemoryVault, PutGetReplaceDelete) {
  MemoryVault v;
  EXPECT_EQ(code_of([&] { v.get("QZ-2025-000001"); }), kMissing);
  EXPECT_EQ(code_of([&] { v.remove("QZ-2025-000001"); }), "ok");
  v.put("a", "1");
  v.put("a", std::string("\0\xff", 2));
  EXPECT_EQ(v.get("a"), std::string("\0\xff", 2));
  v.remove("a");
  EXPECT_EQ(code_of([&] { v.get("a"); }), kMissing);
}

// ---- the failing store the other tests use ----

TEST(FaultyVault, FailsTheChosenCallsOnlyAndCountsEveryCall) {
  using test_support::Fault;
  using Call = test_support::FaultyVault::Call;
  test_support::FaultyVault v;
  v.put("QZ-1", "a");
  v.fail_nth(Call::get, 2, Fault::error("vault-read", "нет доступа"));
  EXPECT_EQ(code_of([&] { v.get("QZ-1"); }), "ok");
  EXPECT_EQ(code_of([&] { v.get("QZ-1"); }), "vault-read: нет доступа");
  EXPECT_EQ(code_of([&] { v.get("QZ-1"); }), "ok");

  v.fail_prefix(Call::put, "pending:", Fault::system(ENOSPC, "write"));
  try {
    v.put("pending:QZ-1", "b");
    ADD_FAILURE() << "the write went through";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  EXPECT_EQ(code_of([&] { v.get("pending:QZ-1"); }), kMissing);  // a failed call stores nothing
  v.put("QZ-2", "c");

  v.fail_every(Call::remove, Fault::error("vault-delete", "нельзя"));
  EXPECT_EQ(code_of([&] { v.remove("QZ-2"); }), "vault-delete: нельзя");
  EXPECT_EQ(v.get("QZ-2"), "c");
  v.heal();
  v.remove("QZ-2");
  EXPECT_EQ(code_of([&] { v.get("QZ-2"); }), kMissing);
  EXPECT_EQ(v.calls(Call::put), 3);
  EXPECT_EQ(v.calls(Call::get), 6);
  EXPECT_EQ(v.calls(Call::remove), 2);
}

// ---- KeychainVault through the stand-in ----

struct KeychainFixture : ::testing::Test {
  std::shared_ptr<KeychainStandIn> calls = std::make_shared<KeychainStandIn>();
  void TearDown() override {
    EXPECT_EQ(calls->outstanding_contents(), 0);
    EXPECT_EQ(calls->released_twice, 0);
  }
};

TEST_F(KeychainFixture, RefusedOnThisSystemWithoutStandIn) {
  EXPECT_EQ(code_of([] { KeychainVault v; }),
            "vault-platform: Связка ключей доступна только на macOS");
}

TEST_F(KeychainFixture, PutTwiceModifiesTheItemInsteadOfAddingOne) {
  {
    KeychainVault v(calls, std::nullopt, std::nullopt);
    EXPECT_EQ(code_of([&] { v.get("QZ-2025-000001"); }), kMissing);
    v.put("QZ-2025-000001", "первый");
    v.put("QZ-2025-000001", std::string("второй\0", 13));
    EXPECT_EQ(v.get("QZ-2025-000001"), std::string("второй\0", 13));
    EXPECT_EQ(calls->items_added, 1);
    EXPECT_EQ(calls->items.begin()->first.first, "local.anonymizer");
    v.remove("QZ-2025-000001");
    EXPECT_EQ(code_of([&] { v.get("QZ-2025-000001"); }), kMissing);
    EXPECT_EQ(code_of([&] { v.remove("QZ-2025-000001"); }), "ok");
    EXPECT_EQ(calls->outstanding_references(), 0);
  }
  EXPECT_EQ(calls->outstanding_references(), 0);
}

// Every status path, with the item present beforehand or not; references are released
// exactly once on each (checked in TearDown and here).
TEST_F(KeychainFixture, StatusHandling) {
  struct Case {
    const char* call;
    int status;
    bool present;
    const char* action;
    std::string expected;
  };
  const Case cases[] = {
      {"SecKeychainFindGenericPassword", -25308, true, "put",
       "vault-write: Не удалось сохранить словарь в Связке ключей"},
      {"SecKeychainItemModifyAttributesAndData", -61, true, "put",
       "vault-write: Не удалось сохранить словарь в Связке ключей"},
      {"SecKeychainAddGenericPassword", -34, false, "put",
       "vault-write: Не удалось сохранить словарь в Связке ключей"},
      {"SecKeychainFindGenericPassword", -25293, true, "get",
       "vault-read: Нет доступа к словарю в Связке ключей"},
      {"SecKeychainFindGenericPassword", -25300, true, "get", kMissing},
      {"SecKeychainFindGenericPassword", -25293, true, "remove",
       "vault-delete: Не удалось проверить удаление словаря в Связке ключей"},
      {"SecKeychainItemDelete", -25244, true, "remove",
       "vault-delete: Не удалось удалить словарь из Связки ключей"},
      {"SecKeychainFindGenericPassword", -25300, true, "remove", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.action);
    KeychainVault v(calls, std::nullopt, std::nullopt);
    calls->items.clear();
    if (c.present) v.put("acc", "old");
    calls->fail_next[c.call] = c.status;
    const std::string action = c.action;
    EXPECT_EQ(code_of([&] {
                if (action == "put") v.put("acc", "new");
                if (action == "get") v.get("acc");
                if (action == "remove") v.remove("acc");
              }),
              c.expected);
    EXPECT_EQ(calls->outstanding_references(), 0);
    EXPECT_EQ(calls->outstanding_contents(), 0);
  }
}

TEST_F(KeychainFixture, KeychainFileOpenUnlockAndRelease) {
  {
    KeychainVault v(calls, fs::path("/tmp/check.keychain"), std::string("secret"));
    EXPECT_EQ(calls->outstanding_references(), 1);  // the keychain itself, until the end
  }
  EXPECT_EQ(calls->outstanding_references(), 0);
  EXPECT_EQ(code_of([&] { KeychainVault v(calls, fs::path("/tmp/x"), std::string("wrong")); }),
            "vault-unlock: Не удалось открыть Связку ключей");
  EXPECT_EQ(calls->outstanding_references(), 0);
  calls->fail_next["SecKeychainOpen"] = -25294;
  EXPECT_EQ(code_of([&] { KeychainVault v(calls, fs::path("/tmp/x"), std::nullopt); }),
            "vault-open: Не удалось открыть Связку ключей");
  EXPECT_EQ(calls->outstanding_references(), 0);
}

// ---- DpapiVault through the stand-in ----

TEST(DpapiVault, RefusedOnThisSystemWithoutStandIn) {
  TempDir dir;
  EXPECT_EQ(code_of([&] { DpapiVault v(dir / "vault"); }),
            "vault-platform: Защита DPAPI доступна только в Windows");
}

TEST(DpapiVault, FileNames) {
  TempDir dir;
  DpapiVault v(dir / "vault", std::make_shared<DataProtectionStandIn>());
  const std::pair<std::string, std::string> cases[] = {
      {"pending:QZ-2025-000001", "pendingQZ-2025-000001.bin"},
      {"QZ-2025-000001-restore-0a1b", "QZ-2025-000001-restore-0a1b.bin"},
      {"ui-preferences", "ui-preferences.bin"},
      {"../../etc/passwd", "etcpasswd.bin"},
      {"Словарь №5 и_Ⅻ", "Словарь5и_Ⅻ.bin"},
  };
  for (const auto& [account, file] : cases)
    EXPECT_EQ(v.file_for(account), dir / "vault" / file);
}

TEST(DpapiVault, RoundTripInProtectedFiles) {
  TempDir dir;
  auto calls = std::make_shared<DataProtectionStandIn>();
  DpapiVault v(dir / "vault", calls);
  EXPECT_EQ(code_of([&] { v.get("pending:QZ-2025-000001"); }), kMissing);
  const std::string secret = "словарь\n'x'" + std::string(1, '\0');
  v.put("pending:QZ-2025-000001", "old");
  v.put("pending:QZ-2025-000001", secret);
  EXPECT_EQ(calls->last_flags, 1u);
  const fs::path file = dir / "vault" / "pendingQZ-2025-000001.bin";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(test_support::read_file(file).find("словарь"), std::string::npos);  // not in the clear
  EXPECT_EQ(v.get("pending:QZ-2025-000001"), secret);
  EXPECT_EQ(calls->outstanding_buffers(), 0);
  v.remove("pending:QZ-2025-000001");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(code_of([&] { v.remove("pending:QZ-2025-000001"); }), "ok");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "vault"), fs::directory_iterator()), 0);
}

TEST(DpapiVault, FailuresLeaveNoFileAndFreeEveryBuffer) {
  TempDir dir;
  auto calls = std::make_shared<DataProtectionStandIn>();
  DpapiVault v(dir / "vault", calls);
  calls->fail_protect = true;
  EXPECT_EQ(code_of([&] { v.put("a", "x"); }),
            "vault-write: Не удалось защитить словарь средствами Windows");
  calls->fail_protect = false;
  v.put("a", "x");
  calls->user = "someone else";
  EXPECT_EQ(code_of([&] { v.get("a"); }), "vault-read: Не удалось прочитать словарь Windows");
  // The account's file cannot be replaced (a folder is in its place): the temporary file goes.
  fs::create_directories(dir / "vault" / "b.bin" / "inside");
  EXPECT_THROW(v.put("b", "x"), std::system_error);
  for (const auto& entry : fs::directory_iterator(dir / "vault")) {
    EXPECT_NE(entry.path().filename().string().rfind(".vault-", 0), 0u) << entry.path();
  }
  EXPECT_EQ(calls->outstanding_buffers(), 0);
}

TEST(SecretServiceVault, OpenVaultOnLinuxIsTheSecretService) {
  TempDir dir;
  EXPECT_NE(dynamic_cast<SecretServiceVault*>(open_vault(dir.path()).get()), nullptr);
}

}  // namespace
}  // namespace anonymizer
