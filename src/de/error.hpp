// The ways a decode or a validation can fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/memory.hpp"
#include "module/ref.hpp"

namespace tarvix::de {

enum class DecodeErrorKind : uint8_t {
  UnexpectedEof,
  ExpectedEof,
  ExpectedKeyword,
  ExpectedListItem,
  ExpectedMapItem,
  ExpectedDecimalDigit,
  ExpectedValue,
  InvalidUtf8,
  InvalidEscape,
  InvalidNumber,
  UnescapedControl,
  // A Python exception raised while a value was built (or memory ran out); carried as a value.
  PendingException,
  // The validator's verdict on a string whose content is not well-formed UTF-8.
  Utf8Validation,
};

// Where the UTF-8 of a string's content (escapes resolved) stops being well-formed: `index`
// bytes are valid, then an invalid sequence of `length` bytes (1 to 3), or, with `length` 0,
// the content ends inside a sequence that has not been completed.
struct Utf8Failure {
  size_t index;
  size_t length;
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::UnexpectedEof;
  const char* keyword = nullptr;  // ExpectedKeyword: "null", "true" or "false"
  PyRef exception;                // PendingException
  Utf8Failure utf8{};             // Utf8Validation
  // Utf8Validation: the content that failed, either inside the input (which outlives the error)
  // or in `owned_content` when escapes had to be resolved.
  const uint8_t* content = nullptr;
  size_t content_length = 0;
  ByteBuffer owned_content;
};

inline bool fail(DecodeError& error, DecodeErrorKind kind) {
  error.kind = kind;
  return false;
}

// Takes the interpreter's raised exception into the error.
inline bool fail_pending(DecodeError& error) {
  error.kind = DecodeErrorKind::PendingException;
  error.exception = take_raised_exception();
  return false;
}

inline bool fail_out_of_memory(DecodeError& error) {
  PyErr_NoMemory();
  return fail_pending(error);
}

}  // namespace tarvix::de
