// The Fragment type: a bytes object holding one already-encoded JSON value, which `dumps`
// copies into its output unchanged.
#include <Python.h>

#include "de/decoder.hpp"
#include "module/binding.hpp"
#include "module/decode_error.hpp"
#include "module/entries.hpp"
#include "module/ref.hpp"

namespace tarvix {
namespace {

struct FragmentObject {
  PyObject_HEAD
  // Owned. Set by the constructor and never changed after, except to null by the cycle
  // collector's clear. An instance made without the constructor (Python code can replace the
  // type's __new__) has none either; dumps refuses such a fragment.
  PyObject* bytes;
};

FragmentObject* as_fragment(PyObject* object) { return reinterpret_cast<FragmentObject*>(object); }

constexpr const char* kFragmentParameters[] = {"bytes", "validate"};
constexpr SignatureSpec kFragmentSignature{"__new__", "Fragment", kFragmentParameters, 2, 1, 1};

PyObject* fragment_new(PyTypeObject* type, PyObject* arguments, PyObject* keywords) {
  PyObject* slots[2] = {};
  if (!bind_arguments(kFragmentSignature, arguments, keywords, slots)) return nullptr;
  if (!PyBytes_Check(slots[0])) {
    raise_cast_error("bytes", slots[0], &PyBytes_Type);
    return nullptr;
  }
  PyRef bytes = PyRef::borrow(slots[0]);
  bool validate;
  if (!convert_bool_argument(slots[1], "validate", &validate)) return nullptr;
  if (validate) {
    de::DecodeError error;
    uint64_t position = 0;
    if (!de::validate_document(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.get())),
                               static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())), error, position)) {
      // The error may point into the bytes, which stay referenced until it has been raised.
      raise_decode_error(error, position);
      return nullptr;
    }
  }
  allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* self = allocate(type, 0);
  if (self == nullptr) return nullptr;
  // An instance of a bytes subclass can carry attributes, so a fragment can sit in a reference
  // cycle, which the collector must see. An exact bytes object references nothing, and a fragment
  // of one is left out of the collector's work, as an object that cannot be part of a cycle.
  if (!PyType_IS_GC(Py_TYPE(bytes.get()))) PyObject_GC_UnTrack(self);
  as_fragment(self)->bytes = bytes.release();
  return self;
}

int fragment_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_fragment(self)->bytes);
  // Instances of a heap type hold a reference to it.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int fragment_clear(PyObject* self) {
  Py_CLEAR(as_fragment(self)->bytes);
  return 0;
}

void fragment_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(as_fragment(self)->bytes);
  type->tp_free(self);
  Py_DECREF(type);
}

const char kFragmentDoc[] =
    "Fragment(bytes, /, validate=True)\n"
    "--\n"
    "\n"
    "Create a JSON fragment from a bytes value, which must contain an\n"
    "already-encoded JSON value.\n"
    "\n"
    "If a fragment is encountered during serialization, the fragment contents are\n"
    "emitted directly.  This can be used when one JSON-encoded value needs to be\n"
    "placed inside of a structure that will be serialized to JSON, without the\n"
    "overhead of deserializing it and re-serializing it.\n"
    "\n"
    "By default, the provided bytes value is validated and an error thrown if it\n"
    "does not contain valid JSON.  Specify `validate=False` to skip validation.";

PyType_Slot fragment_slots[] = {
    {Py_tp_doc, const_cast<char*>(kFragmentDoc)},
    {Py_tp_new, reinterpret_cast<void*>(fragment_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fragment_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fragment_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fragment_clear)},
    {Py_tp_base, &PyBaseObject_Type},
    {0, nullptr},
};

PyType_Spec fragment_spec = {
    "builtins.Fragment",
    sizeof(FragmentObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    fragment_slots,
};

PyTypeObject* created_fragment_type = nullptr;

}  // namespace

PyTypeObject* fragment_type() {
  // Created under the module's once-flag, before any entry point can ask for it.
  if (created_fragment_type == nullptr) {
    created_fragment_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&fragment_spec));
  }
  return created_fragment_type;
}

PyObject* fragment_bytes(PyObject* fragment) { return as_fragment(fragment)->bytes; }

}  // namespace tarvix
