// `loads(json, /, object_hook=None)`: the document's bytes, without a copy, to the decoder.
#include "de/decoder.hpp"
#include "module/binding.hpp"
#include "module/decode_error.hpp"
#include "module/entries.hpp"

namespace tarvix {
namespace {

constexpr const char* kLoadsParameters[] = {"json", "object_hook"};
constexpr SignatureSpec kLoadsSignature{"loads", nullptr, kLoadsParameters, 2, 1, 1};

}  // namespace

PyObject* loads(PyObject*, PyObject* const* arguments, Py_ssize_t count, PyObject* keyword_names) {
  PyObject* slots[2] = {};
  if (!bind_arguments(kLoadsSignature, arguments, count, keyword_names, slots)) return nullptr;
  PyObject* hook;
  if (!convert_hook_argument(slots[1], &hook)) return nullptr;

  PyObject* json = slots[0];
  const char* bytes;
  Py_ssize_t length;
  if (PyUnicode_Check(json)) {
    // The interpreter keeps this UTF-8 form inside the string; a string holding lone surrogates
    // has none and raises UnicodeEncodeError.
    bytes = PyUnicode_AsUTF8AndSize(json, &length);
    if (bytes == nullptr) return nullptr;
  } else if (PyBytes_Check(json)) {
    bytes = PyBytes_AS_STRING(json);
    length = PyBytes_GET_SIZE(json);
  } else {
    PyErr_SetString(PyExc_TypeError, "expected a str or bytes");
    return nullptr;
  }

  de::DecodeError error;
  uint64_t position = 0;
  PyObject* value = de::decode_document(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length), hook,
                                        error, position);
  if (value == nullptr) raise_decode_error(error, position);
  return value;
}

}  // namespace tarvix
