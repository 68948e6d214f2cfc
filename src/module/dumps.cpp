// `dumps(value, /, object_hook=None, check_circular=True)`: one encoder per call, whose output
// becomes the returned bytes.
#include "module/binding.hpp"
#include "module/entries.hpp"
#include "ser/encoder.hpp"

namespace tarvix {
namespace {

constexpr const char* kDumpsParameters[] = {"value", "object_hook", "check_circular"};
constexpr SignatureSpec kDumpsSignature{"dumps", nullptr, kDumpsParameters, 3, 1, 1};

}  // namespace

PyObject* dumps(PyObject*, PyObject* const* arguments, Py_ssize_t count, PyObject* keyword_names) {
  // Slots follow the order of kDumpsParameters: value, object_hook, check_circular.
  PyObject* slots[3] = {};
  if (!bind_arguments(kDumpsSignature, arguments, count, keyword_names, slots)) return nullptr;
  PyObject* hook;
  bool check_circular;
  // The hook is converted first, so if both arguments are bad, its error is the one reported.
  // Neither local holds a value until its conversion succeeds.
  if (!convert_hook_argument(slots[1], &hook) || !convert_bool_argument(slots[2], "check_circular", &check_circular)) {
    return nullptr;
  }
  ser::Encoder encoder(hook, check_circular);
  if (!ser::run_encoder(encoder, slots[0])) {
    // The failure is kept inside the encoder, so it must be raised before returning destroys it.
    encoder.error.raise();
    return nullptr;
  }
  return encoder.output.finish();
}

}  // namespace tarvix
