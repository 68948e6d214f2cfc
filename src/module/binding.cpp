/*
 * Matches the arguments of a call to the parameters of a SignatureSpec, and converts single
 * arguments to a hook pointer or a C bool. Both bind_arguments overloads place the positional
 * arguments first, then pass each keyword to a KeywordBinder, whose finish() has to follow the
 * last bind() because it judges the call as a whole. Slots must be null on entry, since a null
 * slot is what marks a parameter as not given, and they receive borrowed pointers. Functions
 * returning bool report failure as false with a Python exception set, while cast_error and
 * wrap_argument_error hand the exception back as an object, so that one can feed the other before
 * anything is raised.
 */
#include "module/binding.hpp"

#include <cstring>

#include "module/memory.hpp"
#include "module/ref.hpp"

namespace tarvix {
namespace {

// "loads()" or "Fragment.__new__()", as messages show the callable.
PyObject* display_name(const SignatureSpec& spec) {
  if (spec.class_name != nullptr) return PyUnicode_FromFormat("%s.%s()", spec.class_name, spec.function_name);
  return PyUnicode_FromFormat("%s()", spec.function_name);
}

// Raises TypeError("{full}" + the formatted rest).
template <class... Args>
bool raise_binding_error(const SignatureSpec& spec, const char* format, Args... args) {
  // Returns false on every path, so callers can return its result directly. If building the text
  // fails, the exception of that failure stays set in place of the TypeError.
  PyRef full = PyRef::steal(display_name(spec));
  if (!full) return false;
  PyRef rest = PyRef::steal(PyUnicode_FromFormat(format, args...));
  if (!rest) return false;
  PyRef message = PyRef::steal(PyUnicode_Concat(full.get(), rest.get()));
  if (message) PyErr_SetObject(PyExc_TypeError, message.get());
  return false;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', NUL-terminated.
bool format_name_list(const char* const* names, size_t count, ByteBuffer& out) {
  for (size_t i = 0; i < count; ++i) {
    // The test for two names has to come before the test for the last one, or a pair would be
    // joined by ", and " instead of " and ".
    const char* separator = i == 0 ? "" : count == 2 ? " and " : i + 1 == count ? ", and " : ", ";
    if (!out.append_bytes(separator, std::strlen(separator)) || !out.push_byte('\'') ||
        !out.append_bytes(names[i], std::strlen(names[i])) || !out.push_byte('\'')) {
      return false;
    }
  }
  return out.push_byte('\0');
}

bool fill_positional(const SignatureSpec& spec, PyObject* const* positional, size_t count, PyObject** slots) {
  // Too many arguments are refused before a slot is written. With one required parameter out of
  // three, four arguments give " takes from 1 to 3 positional arguments but 4 were given".
  if (count > spec.parameter_count) {
    const char* verb = count == 1 ? "was" : "were";
    if (spec.required_count != spec.parameter_count) {
      return raise_binding_error(spec, " takes from %zu to %zu positional arguments but %zu %s given",
                                 spec.required_count, spec.parameter_count, count, verb);
    }
    return raise_binding_error(spec, " takes %zu positional arguments but %zu %s given", spec.parameter_count,
                               count, verb);
  }
  for (size_t i = 0; i < count; ++i) slots[i] = positional[i];
  return true;
}

// Binds keywords one at a time in the caller's order, then reports positional-only parameters
// given by keyword and missing required ones.
class KeywordBinder {
 public:
  KeywordBinder(const SignatureSpec& spec, size_t positional_count, PyObject** slots)
      : spec_(spec), positional_count_(positional_count), slots_(slots) {}

  bool bind(PyObject* name, PyObject* value) {
    Py_ssize_t length;
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
    if (text == nullptr) PyErr_Clear();  // a name without UTF-8 form matches no parameter
    // parameter_count stands for "no match", which covers both a name without UTF-8 form and a
    // search that ran to its end.
    size_t index = spec_.parameter_count;
    if (text != nullptr) {
      for (index = 0; index < spec_.parameter_count; ++index) {
        const char* parameter = spec_.parameter_names[index];
        // Comparing lengths first keeps memcmp inside both strings and stops a name with an
        // embedded NUL from matching by its prefix.
        if (std::strlen(parameter) == static_cast<size_t>(length) && std::memcmp(parameter, text, length) == 0) break;
      }
    }
    if (index == spec_.parameter_count) return raise_binding_error(spec_, " got an unexpected keyword argument '%S'", name);
    // Recorded instead of raised, so an unknown or repeated keyword later in the call is reported
    // first. The slot stays null.
    if (index < spec_.positional_only_count) {
      if (!positional_only_given_.push(spec_.parameter_names[index])) return PyErr_NoMemory(), false;
      return true;
    }
    // The slot may have been filled by a positional argument or by an earlier keyword with the
    // same spelling.
    if (slots_[index] != nullptr) return raise_binding_error(spec_, " got multiple values for argument '%s'", text);
    slots_[index] = value;
    return true;
  }

  bool finish() {
    // Checked before the missing arguments: a required positional-only parameter given by keyword
    // has a null slot and would otherwise be reported as missing.
    if (!positional_only_given_.empty()) {
      ByteBuffer list;
      if (!format_name_list(positional_only_given_.begin(), positional_only_given_.size(), list)) {
        return PyErr_NoMemory(), false;
      }
      return raise_binding_error(spec_, " got some positional-only arguments passed as keyword arguments: %s",
                                 reinterpret_cast<const char*>(list.data()));
    }
    // Required parameters come first, so enough positional arguments fill them all. With fewer,
    // keywords may have filled the rest, which is why the slots are scanned.
    if (positional_count_ < spec_.required_count) {
      // Holds one entry per missing required parameter, so required_count must not exceed
      // kMaxParameters.
      const char* missing[kMaxParameters];
      size_t missing_count = 0;
      for (size_t i = 0; i < spec_.required_count; ++i) {
        if (slots_[i] == nullptr) missing[missing_count++] = spec_.parameter_names[i];
      }
      if (missing_count != 0) {
        ByteBuffer list;
        if (!format_name_list(missing, missing_count, list)) return PyErr_NoMemory(), false;
        return raise_binding_error(spec_, " missing %zu required positional %s: %s", missing_count,
                                   missing_count == 1 ? "argument" : "arguments",
                                   reinterpret_cast<const char*>(list.data()));
      }
    }
    return true;
  }

 private:
  const SignatureSpec& spec_;
  size_t positional_count_;
  PyObject** slots_;
  // One entry per keyword that names a positional-only parameter, in the order met. Their number
  // has no bound: distinct name objects may spell the same name (a str subclass hashed by
  // identity), and the interpreter lets such repeated names through.
  GrowableArray<const char*, 4> positional_only_given_;
};

}  // namespace

// `count` is used as an index as it stands, so a vectorcall offset flag must already have been
// removed from it.
bool bind_arguments(const SignatureSpec& spec, PyObject* const* positional, Py_ssize_t count,
                    PyObject* keyword_names, PyObject** slots) {
  if (!fill_positional(spec, positional, static_cast<size_t>(count), slots)) return false;
  if (keyword_names == nullptr) {
    // Too few positional arguments without keywords still go on to finish(), which words the error
    // for the missing ones.
    if (static_cast<size_t>(count) >= spec.required_count) return true;
  }
  KeywordBinder binder(spec, static_cast<size_t>(count), slots);
  const Py_ssize_t keyword_count = keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    // Keyword values follow the positional ones in the same array: with one positional argument
    // and two keywords they are at indexes 1 and 2.
    if (!binder.bind(PyTuple_GET_ITEM(keyword_names, i), positional[count + i])) return false;
  }
  return binder.finish();
}

bool bind_arguments(const SignatureSpec& spec, PyObject* positional, PyObject* keywords, PyObject** slots) {
  const Py_ssize_t count = PyTuple_GET_SIZE(positional);
  if (!fill_positional(spec, &PyTuple_GET_ITEM(positional, 0), static_cast<size_t>(count), slots)) return false;
  KeywordBinder binder(spec, static_cast<size_t>(count), slots);
  if (keywords != nullptr) {
    // The dict is normally made for this call, but a caller in C may hand over one that other
    // threads can reach; the iteration holds its critical section.
    bool bound = true;
    // The macros open and close a scope that holds the lock in the free-threaded build. A return
    // from inside would skip the release, so a failure is carried out in `bound`.
    Py_BEGIN_CRITICAL_SECTION(keywords);
    Py_ssize_t position = 0;
    PyObject *name, *value;
    while (bound && PyDict_Next(keywords, &position, &name, &value)) bound = binder.bind(name, value);
    Py_END_CRITICAL_SECTION();
    if (!bound) return false;
  }
  return binder.finish();
}

// If the text or the exception cannot be made, the error raised by that failure is returned
// instead, so the caller still gets an exception to raise.
PyObject* cast_error(PyObject* object, PyTypeObject* target) {
  PyRef source = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!source) {
    PyErr_Clear();
    source = PyRef::steal(PyUnicode_FromString("<failed to extract type name>"));
    if (!source) return take_raised_exception().release();
  }
  PyRef target_name = PyRef::steal(PyType_GetQualName(target));
  if (!target_name) return take_raised_exception().release();
  PyRef message = PyRef::steal(
      PyUnicode_FromFormat("'%U' object cannot be cast as '%U'", source.get(), target_name.get()));
  if (!message) return take_raised_exception().release();
  PyObject* exception = PyObject_CallOneArg(PyExc_TypeError, message.get());
  return exception != nullptr ? exception : take_raised_exception().release();
}

PyObject* wrap_argument_error(const char* name, PyObject* exception) {
  PyRef original = PyRef::steal(exception);
  // The exact class is compared, because rebuilding a subclass as a plain TypeError would lose its
  // class and attributes.
  if (Py_TYPE(exception) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return original.release();
  PyRef text = PyRef::steal(PyObject_Str(exception));
  if (!text) return take_raised_exception().release();
  // An int passed as the hook ends up as "argument 'object_hook': 'int' object cannot be cast as
  // 'function'".
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return take_raised_exception().release();
  PyObject* wrapped = PyObject_CallOneArg(PyExc_TypeError, message.get());
  if (wrapped == nullptr) return take_raised_exception().release();
  // PyException_GetCause gives a new reference and PyException_SetCause takes it over, so there is
  // nothing to release here.
  if (PyObject* cause = PyException_GetCause(exception)) PyException_SetCause(wrapped, cause);
  return wrapped;
}

bool raise_cast_error(const char* name, PyObject* object, PyTypeObject* target) {
  PyErr_SetRaisedException(wrap_argument_error(name, cast_error(object, target)));
  return false;
}

bool convert_hook_argument(PyObject* object, PyObject** hook) {
  if (object == nullptr || object == Py_None) {
    *hook = nullptr;
    return true;
  }
  // The exact type is required: built-in functions, bound methods and other callable objects are
  // refused.
  if (Py_TYPE(object) != &PyFunction_Type) return raise_cast_error("object_hook", object, &PyFunction_Type);
  *hook = object;
  return true;
}

namespace {

// NumPy's boolean scalar, recognised by its module and type names so NumPy is never imported.
bool is_numpy_bool(PyTypeObject* type) {
  PyRef module = PyRef::steal(PyType_GetModuleName(type));
  // A failed lookup or a module name that is not a str counts as "not NumPy". The error is cleared
  // so that the caller can raise its own cast error.
  if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool convert_bool_argument(PyObject* object, const char* name, bool* value) {
  // Absent means a null pointer here. None is not treated as absent, unlike in
  // convert_hook_argument, and ends in the cast error.
  if (object == nullptr) {
    *value = true;
    return true;
  }
  if (Py_TYPE(object) == &PyBool_Type) {
    *value = object == Py_True;
    return true;
  }
  // Reading the module name looks it up in the type's dict, which can run Python code (a key's
  // __eq__) that gives the object another class and collects the type. It is held until its
  // truth slot has been read.
  const PyRef held_type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(held_type.get());
  // Truthiness alone is not enough: an int such as 1 is refused although it has a truth slot.
  if (!is_numpy_bool(type)) return raise_cast_error(name, object, &PyBool_Type);
  inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
  if (truth == nullptr) {
    PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                 reinterpret_cast<PyObject*>(type));
    PyErr_SetRaisedException(wrap_argument_error(name, take_raised_exception().release()));
    return false;
  }
  const int result = truth(object);
  // A negative result means the slot raised. The wrapper adds the argument's name to a plain
  // TypeError and passes other exceptions through unchanged.
  if (result < 0) {
    PyErr_SetRaisedException(wrap_argument_error(name, take_raised_exception().release()));
    return false;
  }
  *value = result != 0;
  return true;
}

}  // namespace tarvix
