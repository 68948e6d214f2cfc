// Turning a failed decode or validation into the Python exception it raises.
#pragma once

#include <cstdint>

#include "de/error.hpp"

namespace tarvix {

// Sets the interpreter's current exception from `error`, with the note
// "at input location {position}". The caller then returns null.
void raise_decode_error(de::DecodeError& error, uint64_t position);

}  // namespace tarvix
