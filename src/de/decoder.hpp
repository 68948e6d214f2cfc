// The decoder: one JSON document, given as bytes, into one new Python object.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "de/error.hpp"

namespace tarvix::de {

// Returns a new reference to the decoded value, or null with the failure in `error` and its byte
// offset in `position`. `hook` is absent (null) or the function every decoded object is passed
// through, innermost first. Everything built is released before a failure is returned.
PyObject* decode_document(const uint8_t* bytes, size_t length, PyObject* hook, DecodeError& error,
                          uint64_t& position);

// Whether the bytes hold exactly one JSON value (surrounded by whitespace at most), without
// making any object; the failure and its offset are those `decode_document` reports.
bool validate_document(const uint8_t* bytes, size_t length, DecodeError& error, uint64_t& position);

}  // namespace tarvix::de
