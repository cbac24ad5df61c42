// The backend of the platform this program is built for.
#pragma once

#include <memory>

#include "backend.hpp"

namespace vistrel {

std::unique_ptr<Backend> makePlatformBackend(int& argc, char** argv);

}  // namespace vistrel
