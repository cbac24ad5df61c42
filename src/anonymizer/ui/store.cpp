#include "anonymizer/ui/store.hpp"

namespace anonymizer::ui {

// TODO(#5): switch to open_vault and the service field of the system stores once they land;
// until then the window keeps its secrets in memory for the life of the process.
std::shared_ptr<Vault> open_store(const std::filesystem::path&,
                                  const std::optional<std::filesystem::path>&,
                                  const std::optional<std::string>&) {
  return std::make_shared<MemoryVault>();
}

bool set_store_service(Vault&, const std::string&) {
  return false;
}

}  // namespace anonymizer::ui
