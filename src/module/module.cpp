// The module object: created once per process by the first interpreter that imports it.
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "de/str_hash.hpp"
#include "module/adversary.hpp"
#include "module/entries.hpp"
#include "module/interned.hpp"
#include "module/ref.hpp"
#include "simd/byte_scanner.hpp"

namespace tarvix {
namespace {

template <size_t PrefixSize, size_t NameSize>
constexpr std::array<char, PrefixSize - 1 + NameSize> joined(const char (&prefix)[PrefixSize],
                                                             const char (&name)[NameSize]) {
  std::array<char, PrefixSize - 1 + NameSize> text{};
  for (size_t i = 0; i + 1 < PrefixSize; ++i) text[i] = prefix[i];
  for (size_t i = 0; i < NameSize; ++i) text[PrefixSize - 1 + i] = name[i];
  return text;
}

// Which byte scanner kernel the preprocessor chose, readable in the built file (`strings`, and
// tests/test_build.py) without running it: a build for another CPU, or a missing target macro,
// would otherwise fall back to a slower kernel unseen. Made from the kernel's own name, so it
// cannot disagree with the code compiled in; kept by the attributes although nothing reads it
// (`retain` against a linker that drops unreferenced sections, as zig's does).
[[gnu::used, gnu::retain]] constexpr auto byte_scanner_marker = joined("tarvix byte scanner: ", simd::NativeKernel::kName);

}  // namespace

InternedNames interned{};

bool intern_names() {
  if (interned.add_note != nullptr) return true;
  PyRef all = PyRef::steal(PyUnicode_InternFromString("__all__"));
  PyRef name = PyRef::steal(PyUnicode_InternFromString("__name__"));
  PyRef add_note = PyRef::steal(PyUnicode_InternFromString("add_note"));
  if (!all || !name || !add_note) return false;
  interned = InternedNames{all.release(), name.release(), add_note.release()};
  return true;
}

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tarvix",  // name
    "",        // documentation: '' rather than None
    0,         // no per-module state
    nullptr,   // the functions are added by the module body
    nullptr, nullptr, nullptr, nullptr,
};

PyMethodDef loads_definition = {
    "loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loads)), METH_FASTCALL | METH_KEYWORDS,
    "loads(json, /, object_hook=None)\n--\n\nDeserialize a JSON-encoded value."};
PyMethodDef dumps_definition = {
    "dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumps)), METH_FASTCALL | METH_KEYWORDS,
    "dumps(value, /, object_hook=None, check_circular=True)\n--\n\nSerialize a value as JSON."};

// The interpreter that first imported the module; others are refused.
std::atomic<int64_t> owning_interpreter{-1};

// The once-flag of the one-time initialisation and the module it made (one reference, kept for
// the life of the process).
enum class InitState : int { NotDone, Running, Done };
std::atomic<InitState> init_state{InitState::NotDone};
PyMutex init_mutex{};
PyObject* cached_module = nullptr;

// Records `name` in the module's __all__ (made on first use) and sets the attribute.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttr(module, interned.all));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttr(module, interned.all, all.get()) < 0) return false;
  }
  if (PyList_Append(all.get(), name) < 0) return false;
  return PyObject_SetAttr(module, name, value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* definition) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyRef owned_module_name = PyRef::steal(module_name);
  PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name, nullptr));
  if (!function) return false;
  PyRef name = PyRef::steal(PyObject_GetAttr(function.get(), interned.name));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "function name is not a str");
    return false;
  }
  return add_to_module(module, name.get(), function.get());
}

bool initialise_module(PyObject* module) {
  if (!add_function(module, &loads_definition) || !add_function(module, &dumps_definition)) return false;
  PyTypeObject* fragment = fragment_type();
  if (fragment == nullptr) {
    PyRef cause = take_raised_exception();
    PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class Fragment");
    PyRef error = take_raised_exception();
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
    return false;
  }
  PyRef name = PyRef::steal(PyUnicode_FromString("Fragment"));
  if (!name || !add_to_module(module, name.get(), reinterpret_cast<PyObject*>(fragment))) return false;
#ifdef TARVIX_ADVERSARY
  // The tests' way in to the adversary build's points, outside __all__.
  static PyMethodDef adversary_definition = {"_adversary", adversary::install, METH_O,
                                             "_adversary(callable_or_none)\n--\n\nInstall the adversary."};
  PyRef install = PyRef::steal(PyCMethod_New(&adversary_definition, module, nullptr, nullptr));
  if (!install || PyModule_AddObjectRef(module, "_adversary", install.get()) < 0) return false;
#endif
  return true;
}

PyObject* create_module() {
  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 1013));
  if (!module) return nullptr;
#ifdef Py_GIL_DISABLED
  // The module declares that it relies on the global interpreter lock; a free-threaded
  // interpreter applies its own rule for such modules.
  if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_USED) < 0) return nullptr;
#endif
  if (!intern_names() || !initialise_module(module.get())) return nullptr;
  de::prepare_object_key_hash();
  return module.release();
}

}  // namespace
}  // namespace tarvix

PyMODINIT_FUNC PyInit_tarvix(void) {
  using namespace tarvix;
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  int64_t expected = -1;
  if (!owning_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "tarvix does not yet support sub-interpreters: it is already loaded in another interpreter of this process");
    return nullptr;
  }
  if (init_state.load(std::memory_order_acquire) != InitState::Done) {
    // PyMutex_Lock detaches this thread from the interpreter while it waits.
    PyMutex_Lock(&init_mutex);
    if (init_state.load(std::memory_order_acquire) != InitState::Done) {
      init_state.store(InitState::Running, std::memory_order_relaxed);
      PyObject* module = create_module();
      if (module == nullptr) {
        init_state.store(InitState::NotDone, std::memory_order_relaxed);
        PyMutex_Unlock(&init_mutex);
        return nullptr;
      }
      cached_module = module;
      init_state.store(InitState::Done, std::memory_order_release);
    }
    PyMutex_Unlock(&init_mutex);
  }
  return Py_NewRef(cached_module);
}
