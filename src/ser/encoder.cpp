#include "ser/encoder.hpp"

#include "module/entries.hpp"
#include "ser/number.hpp"
#include "ser/string.hpp"

namespace tarvix::ser {
namespace {

// The outcome of encoding one value. With Open, the container's frame is on top of the work
// stack and `item` (owned) is to be encoded next; with Unsupported, `item` is the value's type
// (owned); with Failed, the encoder's error is set.
struct EncodeStep {
  enum class Kind : uint8_t { Done, Open, Unsupported, Failed };
  Kind kind;
  PyObject* item;
};

constexpr EncodeStep kDone{EncodeStep::Kind::Done, nullptr};
constexpr EncodeStep kFailed{EncodeStep::Kind::Failed, nullptr};

EncodeStep opened(PyObject* item) { return {EncodeStep::Kind::Open, item}; }

// `str()` of a type for an error message; a type whose `str()` fails is reported to the
// unraisable hook and shown by the name of its metatype.
PyObject* type_text(PyObject* type) {
  if (PyObject* text = PyObject_Str(type)) return text;
  PyErr_WriteUnraisable(type);
  PyRef metatype_name = PyRef::steal(PyType_GetName(Py_TYPE(type)));
  if (metatype_name) return PyUnicode_FromFormat("<unprintable %U object>", metatype_name.get());
  PyErr_Clear();
  return PyUnicode_FromString("<unprintable object>");
}

bool fail_type_message(EncodeError& error, const char* prefix, PyObject* type) {
  PyRef text = PyRef::steal(type_text(type));
  if (!text) return error.take();
  return error.describe(PyExc_ValueError, PyUnicode_FromFormat("%s%U", prefix, text.get()));
}

bool enter_container(Encoder& encoder, PyObject* container) {
  if (!encoder.detects_cycles) return true;
  for (const void* ancestor : encoder.ancestors) {
    if (ancestor == container) {
      return encoder.error.describe(PyExc_ValueError, PyUnicode_FromString("cycle detected"));
    }
  }
  if (!encoder.ancestors.push(container)) return encoder.error.out_of_memory();
  return true;
}

void leave_container(Encoder& encoder) {
  if (!encoder.ancestors.empty()) encoder.ancestors.pop();
}

bool push_frame(Encoder& encoder, const ContainerFrame& frame) {
  if (encoder.work_stack.size() >= kMaxNestingDepth) {
    return encoder.error.describe(PyExc_ValueError, PyUnicode_FromString("maximum nesting depth exceeded"));
  }
  if (!encoder.work_stack.push(frame)) return encoder.error.out_of_memory();
  return true;
}

// Closes a container: its closing bracket, its ancestor entry and its frame's reference.
EncodeStep close_container(Encoder& encoder, PyObject* container, uint8_t bracket) {
  Py_DECREF(container);
  leave_container(encoder);
  if (!encoder.output.push_byte(bracket)) return encoder.error.out_of_memory(), kFailed;
  return kDone;
}

// ---- Sequences -------------------------------------------------------------------------------

// The next item of a list or tuple (a new reference), or null when it is exhausted. A list is
// read through its current storage, under its critical section, but never past the length it
// had when it was opened.
PyObject* fetch_sequence_item(ContainerFrame& frame) {
  PyObject* item = nullptr;
  if (frame.kind == ContainerFrame::Kind::Tuple) {
    if (frame.next < frame.length) item = Py_NewRef(PyTuple_GET_ITEM(frame.container, frame.next));
  } else {
    Py_BEGIN_CRITICAL_SECTION(frame.container);
    const Py_ssize_t size = PyList_GET_SIZE(frame.container);
    if (frame.next < (size < frame.length ? size : frame.length)) {
      item = Py_NewRef(PyList_GET_ITEM(frame.container, frame.next));
    }
    Py_END_CRITICAL_SECTION();
  }
  if (item != nullptr) ++frame.next;
  return item;
}

EncodeStep begin_sequence(Encoder& encoder, PyObject* sequence, ContainerFrame::Kind kind) {
  if (!encoder.output.push_byte('[')) return encoder.error.out_of_memory(), kFailed;
  ContainerFrame frame{Py_NewRef(sequence), kind, 0, Py_SIZE(sequence), 0};
  PyObject* item = fetch_sequence_item(frame);
  if (item == nullptr) return close_container(encoder, frame.container, ']');
  if (!push_frame(encoder, frame)) {
    Py_DECREF(item);
    Py_DECREF(frame.container);
    return kFailed;
  }
  return opened(item);
}

// ---- Dicts -----------------------------------------------------------------------------------

enum class DictStep : uint8_t { Entry, End, ChangedSize, KeysChanged };

// One step of a dict's iteration under its critical section; the entry's key and value come out
// as new references.
DictStep dict_step(ContainerFrame& frame, PyObject** key, PyObject** value) {
  DictStep step;
  Py_BEGIN_CRITICAL_SECTION(frame.container);
  if (PyDict_GET_SIZE(frame.container) != frame.length) {
    step = DictStep::ChangedSize;
  } else if (frame.items_left == -1) {
    step = DictStep::KeysChanged;
  } else if (PyDict_Next(frame.container, &frame.next, key, value)) {
    --frame.items_left;
    Py_INCREF(*key);
    Py_INCREF(*value);
    step = DictStep::Entry;
  } else {
    step = DictStep::End;
  }
  Py_END_CRITICAL_SECTION();
  return step;
}

bool write_key(Encoder& encoder, PyObject* key) {
  OutputBuffer& out = encoder.output;
  const unsigned long flags = Py_TYPE(key)->tp_flags;
  bool written;
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
    Py_ssize_t length;
    const char* bytes = PyUnicode_AsUTF8AndSize(key, &length);
    if (bytes == nullptr) return encoder.error.take();
    written = write_json_string(out, reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length));
  } else if (key == Py_True) {
    written = out.append_bytes("\"true\"", 6);
  } else if (key == Py_False) {
    written = out.append_bytes("\"false\"", 7);
  } else if (flags & Py_TPFLAGS_LONG_SUBCLASS) {
    if (!out.push_byte('"')) return encoder.error.out_of_memory();
    if (!write_json_int(out, key, encoder.error)) return false;
    written = out.push_byte('"');
  } else if (key == Py_None) {
    written = out.append_bytes("\"null\"", 6);
  } else {
    return fail_type_message(encoder.error, "cannot serialize key type: ",
                             reinterpret_cast<PyObject*>(Py_TYPE(key)));
  }
  if (!written || !out.push_byte(':')) return encoder.error.out_of_memory();
  return true;
}

bool fail_dict_changed(Encoder& encoder, DictStep step) {
  return encoder.error.describe(PyExc_RuntimeError,
                                PyUnicode_FromString(step == DictStep::ChangedSize
                                                         ? "dictionary changed size during iteration"
                                                         : "dictionary keys changed during iteration"));
}

// After `dict_step` produced an entry: the key and the colon; the value is the item to encode.
EncodeStep yield_entry(Encoder& encoder, PyObject* key, PyObject* value) {
  const bool written = write_key(encoder, key);
  Py_DECREF(key);
  if (!written) {
    Py_DECREF(value);
    return kFailed;
  }
  return opened(value);
}

EncodeStep begin_dict(Encoder& encoder, PyObject* dict) {
  if (!encoder.output.push_byte('{')) return encoder.error.out_of_memory(), kFailed;
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  ContainerFrame frame{Py_NewRef(dict), ContainerFrame::Kind::Dict, 0, size, size};
  PyObject *key, *value;
  const DictStep step = dict_step(frame, &key, &value);
  if (step == DictStep::End) return close_container(encoder, frame.container, '}');
  if (!push_frame(encoder, frame)) {
    if (step == DictStep::Entry) {
      Py_DECREF(key);
      Py_DECREF(value);
    }
    Py_DECREF(frame.container);
    return kFailed;
  }
  // From here the frame on the work stack owns the dict reference.
  if (step != DictStep::Entry) return fail_dict_changed(encoder, step), kFailed;
  return yield_entry(encoder, key, value);
}

// Resumes the container on top of the work stack once its previous item has been written.
EncodeStep next_item(Encoder& encoder) {
  ContainerFrame& frame = encoder.work_stack.top();
  if (frame.kind != ContainerFrame::Kind::Dict) {
    if (PyObject* item = fetch_sequence_item(frame)) {
      if (!encoder.output.push_byte(',')) {
        Py_DECREF(item);
        return encoder.error.out_of_memory(), kFailed;
      }
      return opened(item);
    }
    return close_container(encoder, encoder.work_stack.pop().container, ']');
  }
  PyObject *key, *value;
  const DictStep step = dict_step(frame, &key, &value);
  switch (step) {
    case DictStep::Entry:
      if (!encoder.output.push_byte(',')) {
        Py_DECREF(key);
        Py_DECREF(value);
        return encoder.error.out_of_memory(), kFailed;
      }
      return yield_entry(encoder, key, value);
    case DictStep::End:
      return close_container(encoder, encoder.work_stack.pop().container, '}');
    default:
      return fail_dict_changed(encoder, step), kFailed;
  }
}

// ---- Dispatch --------------------------------------------------------------------------------

// How one value is written, by identity and type flags. A type cannot derive from both float
// and list, tuple or dict, so testing the container flags before the float subtype test (which
// walks the type's bases) changes no outcome.
EncodeStep encode_value(Encoder& encoder, PyObject* value) {
  OutputBuffer& out = encoder.output;
  if (value == Py_None) return out.append_bytes("null", 4) ? kDone : (encoder.error.out_of_memory(), kFailed);
  if (value == Py_True) return out.append_bytes("true", 4) ? kDone : (encoder.error.out_of_memory(), kFailed);
  if (value == Py_False) return out.append_bytes("false", 5) ? kDone : (encoder.error.out_of_memory(), kFailed);
  PyTypeObject* type = Py_TYPE(value);
  const unsigned long flags = type->tp_flags;
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
    Py_ssize_t length;
    const char* bytes = PyUnicode_AsUTF8AndSize(value, &length);
    if (bytes == nullptr) return encoder.error.take(), kFailed;
    if (!write_json_string(out, reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length))) {
      return encoder.error.out_of_memory(), kFailed;
    }
    return kDone;
  }
  if (flags & Py_TPFLAGS_LONG_SUBCLASS) return write_json_int(out, value, encoder.error) ? kDone : kFailed;
  if (type == &PyFloat_Type) {
    return write_json_float(out, PyFloat_AS_DOUBLE(value), encoder.error) ? kDone : kFailed;
  }
  if (flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) {
    if (!enter_container(encoder, value)) return kFailed;
    return begin_sequence(encoder, value,
                          (flags & Py_TPFLAGS_LIST_SUBCLASS) ? ContainerFrame::Kind::List : ContainerFrame::Kind::Tuple);
  }
  if (flags & Py_TPFLAGS_DICT_SUBCLASS) {
    if (!enter_container(encoder, value)) return kFailed;
    return begin_dict(encoder, value);
  }
  if (PyType_IsSubtype(type, &PyFloat_Type)) {
    return write_json_float(out, PyFloat_AS_DOUBLE(value), encoder.error) ? kDone : kFailed;
  }
  PyTypeObject* fragment = fragment_type();
  if (type == fragment || PyType_IsSubtype(type, fragment)) {
    PyObject* bytes = fragment_bytes(value);
    if (!out.append_bytes(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)))) {
      return encoder.error.out_of_memory(), kFailed;
    }
    return kDone;
  }
  return {EncodeStep::Kind::Unsupported, Py_NewRef(reinterpret_cast<PyObject*>(type))};
}

EncodeStep fail_unsupported(Encoder& encoder, PyObject* type) {
  fail_type_message(encoder.error, "cannot serialize type as JSON: ", type);
  Py_DECREF(type);
  return kFailed;
}

// Encodes one value, handing a value without a JSON form to the hook once; the hook's result is
// written in its place and never hooked again.
EncodeStep encode_or_hook(Encoder& encoder, PyObject* value) {
  const EncodeStep step = encode_value(encoder, value);
  if (step.kind != EncodeStep::Kind::Unsupported) return step;
  PyRef type = PyRef::steal(step.item);
  if (encoder.hook == nullptr) return fail_unsupported(encoder, type.release());
  // While the hook works on the value it counts as an open container.
  if (!enter_container(encoder, value)) return kFailed;
  PyObject* arguments[2] = {nullptr, Py_NewRef(value)};
  PyObject* result = PyObject_Vectorcall(encoder.hook, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(arguments[1]);
  if (result == nullptr) return encoder.error.take(), kFailed;
  const EncodeStep replaced = encode_value(encoder, result);
  Py_DECREF(result);
  // The top entry goes: the hooked value's, or, when the result opened a container, the
  // result's, so that the hooked value stays an ancestor until the result is closed.
  leave_container(encoder);
  if (replaced.kind == EncodeStep::Kind::Unsupported) return fail_unsupported(encoder, replaced.item);
  return replaced;
}

}  // namespace

bool run_encoder(Encoder& encoder, PyObject* value) {
  EncodeStep step = encode_or_hook(encoder, value);
  for (;;) {
    switch (step.kind) {
      case EncodeStep::Kind::Failed:
        return false;
      case EncodeStep::Kind::Open: {
        PyObject* item = step.item;
        step = encode_or_hook(encoder, item);
        Py_DECREF(item);
        break;
      }
      case EncodeStep::Kind::Done:
        if (encoder.work_stack.empty()) return true;
        step = next_item(encoder);
        break;
      case EncodeStep::Kind::Unsupported:  // encode_or_hook never returns it
        Py_DECREF(step.item);
        return encoder.error.describe(PyExc_SystemError, PyUnicode_FromString("unsupported step"));
    }
  }
}

}  // namespace tarvix::ser
