// The setup most session tests start from: a scratch folder, a data folder in it and a session
// on a store, with the ways those tests bring files in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "anonymizer/core/session/session.hpp"
#include "support.hpp"

namespace test_support {

// The store is kept in memory unless the test names another kind (FaultyVault, say); the
// session's data folder is "data" in the scratch folder.
template <typename Store = anonymizer::MemoryVault>
class SessionFixture : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "data";
  std::shared_ptr<Store> vault = std::make_shared<Store>();
  anonymizer::Session session{vault, root};

  // Writes a file to "in" in the scratch folder; its path.
  fs::path input(const std::string& name, const anonymizer::Bytes& bytes) const {
    return write_file(dir / "in" / name, bytes);
  }
  // Writes the file to "in" and adds it to the session; the new source.
  anonymizer::Source& add(const std::string& name, const anonymizer::Bytes& bytes) {
    session.add_paths({input(name, bytes)});
    return session.sources.back();
  }
};

}  // namespace test_support
