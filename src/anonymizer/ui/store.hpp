// The window's one way to reach the system's secret store, so that start-up and the check mode
// open it the same way.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "anonymizer/core/store/vault.hpp"

namespace anonymizer::ui {

// The secret store of the running system for the data folder `root`; the keychain path and
// password are given only by the start-up check.
std::shared_ptr<Vault> open_store(const std::filesystem::path& root,
                                  const std::optional<std::filesystem::path>& keychain = {},
                                  const std::optional<std::string>& password = {});

// Gives a store that has a service name the name `service`; returns false for stores without
// one (they keep their entries under the data folder).
bool set_store_service(Vault& vault, const std::string& service);

}  // namespace anonymizer::ui
