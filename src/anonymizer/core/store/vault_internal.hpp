// What the stores of every system share; not part of the engine's interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace anonymizer::vault_internal {

// Raises "vault-missing", the one error of an account that does not exist, in every store.
[[noreturn]] void vault_missing();

// The size as the 32-bit length the system calls take; raises AnonymizerError(message, code)
// when it does not fit.
std::uint32_t length32(size_t size, const char* message, const char* code);

}  // namespace anonymizer::vault_internal
