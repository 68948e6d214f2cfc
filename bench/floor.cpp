/* The floors: what a decode and an encode of a document cost when parsing, and formatting and
   escaping, cost nothing. Built for the benchmark by bench/measure.py with the running
   interpreter's headers, together with src/de/str_hash.cpp.

   The decode floor. prepare(value) walks a decoded value and writes, in the order in which
   tarvix's decoder makes the objects, a flat record of each one (a tape): every scalar where it
   stands (a key before its value), every container when it closes, with its member count.
   build(tape) replays the tape with the constructors the decoder uses, in the same order:
     str    the interpreter's one-character and empty singletons where str() gives them, otherwise
            PyUnicode_New at the final width and a copy of the ready code units (no UTF-8 to decode);
            an object key also gets its hash cached by the decoder's own function (src/de/str_hash);
     int    PyLong_FromUnsignedLongLong (non-negative) or PyLong_FromLongLong (negative), and beyond
            64 bits int() of the digits' text, as the decoder does;
     float  PyFloat_FromDouble;
     list   members wait on a value stack; PyList_New at the final length, then filled;
     dict   the same stack; _PyDict_FromItems over alternating keys and values (the interpreter's
            own constructor, which hashes every key as it inserts it), or where that is not
            exported, PyDict_New and PyDict_SetItem in order.
   The tape holds no Python object, so nothing is shared between the built tree and the input.

   The encode floor. prepare_encode(value) writes the exact JSON text of every scalar and every
   key (with its quotes), as json.dumps(value, ensure_ascii=False, separators=(",", ":")) writes
   them, in the order of an encoder's walk. encode(value, tape) is that walk, iterative like
   tarvix's encoder: the same type tests on every value (None, True and False by identity, then
   the exact str, int, float, dict, list and tuple), list and tuple items by index, dict entries as
   tarvix's encoder reads them (private_api::dict_next); it writes the brackets, commas and colons, copies each scalar's and key's text from
   the tape, and returns the output as bytes through tarvix's own OutputBuffer (src/ser), so that
   the output grows and is handed over as tarvix's is. No locks on the free-threaded build: the
   value is the floor's own, and a floor has no reason to pay for them. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include "de/str_hash.hpp"
#include "module/memory.hpp"
#include "module/private_api.hpp"
#include "ser/output_buffer.hpp"

extern "C" [[gnu::weak]] PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset,
                                                     PyObject* const* values, Py_ssize_t values_offset,
                                                     Py_ssize_t length);

enum : uint8_t {
  TAG_NONE, TAG_TRUE, TAG_FALSE, TAG_UNSIGNED, TAG_NEGATIVE, TAG_BIG_INTEGER, TAG_FLOAT,
  TAG_EMPTY_STRING, TAG_SINGLETON_CHAR, TAG_STRING, TAG_KEY, TAG_LIST, TAG_DICT,
};

/* The tape under construction: a growable byte buffer, and the deepest value stack a replay needs. */
typedef struct {
  char* bytes;
  size_t length, capacity;
  size_t stack, deepest;
} Tape;

static int put(Tape* tape, const void* bytes, size_t n) {
  if (tape->capacity - tape->length < n) {
    size_t capacity = tape->capacity ? tape->capacity * 2 : 1 << 16;
    while (capacity - tape->length < n) capacity *= 2;
    char* grown = static_cast<char*>(PyMem_Realloc(tape->bytes, capacity));
    if (grown == NULL) {
      PyErr_NoMemory();
      return -1;
    }
    tape->bytes = grown;
    tape->capacity = capacity;
  }
  memcpy(tape->bytes + tape->length, bytes, n);
  tape->length += n;
  return 0;
}

static int put_tag(Tape* tape, uint8_t tag) { return put(tape, &tag, 1); }

static int put_size(Tape* tape, uint8_t tag, uint64_t size) {
  return put_tag(tape, tag) || put(tape, &size, sizeof size);
}

/* One finished object on the replay's stack. */
static void pushed(Tape* tape) {
  if (++tape->stack > tape->deepest) tape->deepest = tape->stack;
}

static int write_string(Tape* tape, PyObject* text, uint8_t tag) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  if (length == 0) return put_tag(tape, TAG_EMPTY_STRING);
  if (length == 1 && PyUnicode_READ_CHAR(text, 0) < 256) {
    const uint32_t ch = PyUnicode_READ_CHAR(text, 0);
    return put_tag(tape, TAG_SINGLETON_CHAR) || put(tape, &ch, sizeof ch);
  }
  const uint32_t max_char = PyUnicode_IS_ASCII(text) ? 0x7F : kind == 1 ? 0xFF : kind == 2 ? 0xFFFF : 0x10FFFF;
  return put_size(tape, tag, (uint64_t)length) || put(tape, &max_char, sizeof max_char) ||
         put(tape, PyUnicode_DATA(text), (size_t)length * (size_t)kind);
}

static int write_value(Tape* tape, PyObject* value);

static int write_integer(Tape* tape, PyObject* value) {
  int overflow;
  const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (signed_value == -1 && PyErr_Occurred()) return -1;
  if (overflow == 0 && signed_value < 0) return put_size(tape, TAG_NEGATIVE, (uint64_t)signed_value);
  if (overflow >= 0) {
    const unsigned long long magnitude = PyLong_AsUnsignedLongLong(value);
    if (!(magnitude == (unsigned long long)-1 && PyErr_Occurred())) return put_size(tape, TAG_UNSIGNED, magnitude);
    PyErr_Clear();
  }
  PyObject* digits = PyObject_Str(value);
  if (digits == NULL) return -1;
  Py_ssize_t length;
  const char* text = PyUnicode_AsUTF8AndSize(digits, &length);
  const int failed = text == NULL || put_size(tape, TAG_BIG_INTEGER, (uint64_t)length) || put(tape, text, (size_t)length);
  Py_DECREF(digits);
  return failed ? -1 : 0;
}


/* The next entry of a decoded object, whose keys are all str: 1 with the entry, 0 at the end, -1
   with TypeError set for a key of another type. */
static int next_str_entry(PyObject *dict, Py_ssize_t *position, PyObject **key, PyObject **member) {
  if (!PyDict_Next(dict, position, key, member)) return 0;
  if (PyUnicode_CheckExact(*key)) return 1;
  PyErr_SetString(PyExc_TypeError, "dict keys must be str");
  return -1;
}
static int write_value(Tape* tape, PyObject* value) {
  int failed;
  if (value == Py_None) {
    failed = put_tag(tape, TAG_NONE);
  } else if (value == Py_True) {
    failed = put_tag(tape, TAG_TRUE);
  } else if (value == Py_False) {
    failed = put_tag(tape, TAG_FALSE);
  } else if (PyUnicode_CheckExact(value)) {
    failed = write_string(tape, value, TAG_STRING);
  } else if (PyLong_CheckExact(value)) {
    failed = write_integer(tape, value);
  } else if (PyFloat_CheckExact(value)) {
    const double number = PyFloat_AS_DOUBLE(value);
    failed = put_tag(tape, TAG_FLOAT) || put(tape, &number, sizeof number);
  } else if (PyList_CheckExact(value)) {
    const Py_ssize_t count = PyList_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (write_value(tape, PyList_GET_ITEM(value, i))) return -1;
    }
    tape->stack -= (size_t)count;
    failed = put_size(tape, TAG_LIST, (uint64_t)count);
  } else if (PyDict_CheckExact(value)) {
    Py_ssize_t position = 0;
    PyObject *key, *member;
    int found;
    while ((found = next_str_entry(value, &position, &key, &member)) > 0) {
      if (write_string(tape, key, TAG_KEY)) return -1;
      pushed(tape);
      if (write_value(tape, member)) return -1;
    }
    if (found < 0) return -1;
    tape->stack -= 2 * (size_t)PyDict_GET_SIZE(value);
    failed = put_size(tape, TAG_DICT, (uint64_t)PyDict_GET_SIZE(value));
  } else {
    PyErr_Format(PyExc_TypeError, "not a decoded JSON value: %.100s", Py_TYPE(value)->tp_name);
    return -1;
  }
  if (failed) return -1;
  pushed(tape);
  return 0;
}

/* The tape as bytes: the deepest stack, then the records. */
static PyObject* prepare(PyObject* module, PyObject* value) {
  (void)module;
  Tape tape = {};
  const uint64_t placeholder = 0;
  PyObject* result = NULL;
  if (put(&tape, &placeholder, sizeof placeholder) == 0 && write_value(&tape, value) == 0) {
    const uint64_t deepest = tape.deepest;
    memcpy(tape.bytes, &deepest, sizeof deepest);
    result = PyBytes_FromStringAndSize(tape.bytes, (Py_ssize_t)tape.length);
  }
  PyMem_Free(tape.bytes);
  return result;
}

static uint64_t read_size(const char** at) {
  uint64_t size;
  memcpy(&size, *at, sizeof size);
  *at += sizeof size;
  return size;
}

static PyObject* replay(const char* at, const char* end, PyObject** stack) {
  size_t top = 0;
  while (at != end) {
    PyObject* made;
    switch ((uint8_t)*at++) {
      case TAG_NONE: made = Py_NewRef(Py_None); break;
      case TAG_TRUE: made = Py_NewRef(Py_True); break;
      case TAG_FALSE: made = Py_NewRef(Py_False); break;
      case TAG_UNSIGNED: made = PyLong_FromUnsignedLongLong(read_size(&at)); break;
      case TAG_NEGATIVE: made = PyLong_FromLongLong((long long)read_size(&at)); break;
      case TAG_BIG_INTEGER: {
        const uint64_t length = read_size(&at);
        PyObject* digits = PyUnicode_FromStringAndSize(at, (Py_ssize_t)length);
        at += length;
        made = digits ? PyLong_FromUnicodeObject(digits, 10) : NULL;
        Py_XDECREF(digits);
        break;
      }
      case TAG_FLOAT: {
        double number;
        memcpy(&number, at, sizeof number);
        at += sizeof number;
        made = PyFloat_FromDouble(number);
        break;
      }
      case TAG_EMPTY_STRING: made = PyUnicode_New(0, 0); break;
      case TAG_SINGLETON_CHAR: {
        uint32_t ch;
        memcpy(&ch, at, sizeof ch);
        at += sizeof ch;
        made = PyUnicode_FromOrdinal((int)ch);
        break;
      }
      case TAG_STRING:
      case TAG_KEY: {
        const bool is_key = at[-1] == TAG_KEY;
        const uint64_t length = read_size(&at);
        uint32_t max_char;
        memcpy(&max_char, at, sizeof max_char);
        at += sizeof max_char;
        made = PyUnicode_New((Py_ssize_t)length, max_char);
        if (made != NULL) {
          const size_t size = (size_t)length * (size_t)PyUnicode_KIND(made);
          memcpy(PyUnicode_DATA(made), at, size);
          if (is_key) tarvix::de::cache_str_hash(made, reinterpret_cast<const uint8_t*>(at), size);
          at += size;
        }
        break;
      }
      case TAG_LIST: {
        const size_t count = (size_t)read_size(&at);
        made = PyList_New((Py_ssize_t)count);
        if (made == NULL) break;
        top -= count;
        for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(made, (Py_ssize_t)i, stack[top + i]);
        break;
      }
      case TAG_DICT: {
        const size_t count = (size_t)read_size(&at);
        PyObject* const* keys = stack + top - 2 * count;
        if (_PyDict_FromItems != NULL) {
          made = _PyDict_FromItems(keys, 2, keys + 1, 2, (Py_ssize_t)count);
        } else {
          made = PyDict_New();
          for (size_t i = 0; made != NULL && i < count; ++i) {
            if (PyDict_SetItem(made, keys[2 * i], keys[2 * i + 1]) != 0) Py_CLEAR(made);
          }
        }
        for (size_t i = 0; i < 2 * count; ++i) Py_DECREF(keys[i]);
        top -= 2 * count;
        break;
      }
      default:
        PyErr_SetString(PyExc_ValueError, "not a tape");
        made = NULL;
    }
    if (made == NULL) {
      while (top != 0) Py_DECREF(stack[--top]);
      return NULL;
    }
    stack[top++] = made;
  }
  return stack[0];
}

static PyObject* build(PyObject* module, PyObject* tape) {
  (void)module;
  if (!PyBytes_CheckExact(tape) || PyBytes_GET_SIZE(tape) < 8) {
    PyErr_SetString(PyExc_TypeError, "expected a tape made by prepare()");
    return NULL;
  }
  const char* at = PyBytes_AS_STRING(tape);
  const uint64_t deepest = read_size(&at);
  PyObject** stack = static_cast<PyObject**>(PyMem_Malloc((deepest ? deepest : 1) * sizeof *stack));
  if (stack == NULL) return PyErr_NoMemory();
  PyObject* value = replay(at, PyBytes_AS_STRING(tape) + PyBytes_GET_SIZE(tape), stack);
  PyMem_Free(stack);
  return value;
}


/* The encode floor's tape: the texts in walk order, each as a 32-bit length and its UTF-8 bytes. */

static int put_text(Tape* tape, PyObject* text) {
  if (text == NULL) return -1;
  Py_ssize_t length;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &length);
  const uint32_t size = (uint32_t)length;
  const int failed = utf8 == NULL || put(tape, &size, sizeof size) || put(tape, utf8, (size_t)length);
  Py_DECREF(text);
  return failed ? -1 : 0;
}

static int put_literal(Tape* tape, const char* literal) { return put_text(tape, PyUnicode_FromString(literal)); }

/* Recursion is fine here: preparing is not timed, and the documents are a few levels deep. */
static int write_texts(Tape* tape, PyObject* value, PyObject* quote) {
  if (value == Py_None) return put_literal(tape, "null");
  if (value == Py_True) return put_literal(tape, "true");
  if (value == Py_False) return put_literal(tape, "false");
  if (PyUnicode_CheckExact(value)) return put_text(tape, PyObject_CallOneArg(quote, value));
  if (PyLong_CheckExact(value)) return put_text(tape, PyObject_Str(value));
  if (PyFloat_CheckExact(value)) return put_text(tape, PyObject_Repr(value));
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (write_texts(tape, PySequence_Fast_GET_ITEM(value, i), quote)) return -1;
    }
    return 0;
  }
  if (PyDict_CheckExact(value)) {
    Py_ssize_t position = 0;
    PyObject *key, *member;
    int found;
    while ((found = next_str_entry(value, &position, &key, &member)) > 0) {
      if (put_text(tape, PyObject_CallOneArg(quote, key)) || write_texts(tape, member, quote)) return -1;
    }
    return found;
  }
  PyErr_Format(PyExc_TypeError, "not a JSON value: %.100s", Py_TYPE(value)->tp_name);
  return -1;
}

/* The texts of VALUE's scalars and keys as bytes; the strings quoted and escaped by the json
   module's own function, so that they are what json.dumps writes. */
static PyObject* prepare_encode(PyObject* module, PyObject* value) {
  (void)module;
  PyObject* quote = PyImport_ImportModuleAttrString("json.encoder", "encode_basestring");
  if (quote == NULL) return NULL;
  Tape tape = {};
  PyObject* result = NULL;
  if (write_texts(&tape, value, quote) == 0) result = PyBytes_FromStringAndSize(tape.bytes, (Py_ssize_t)tape.length);
  PyMem_Free(tape.bytes);
  Py_DECREF(quote);
  return result;
}

namespace {

struct EncodeFrame {
  PyObject* container;
  Py_ssize_t next;   // the next item's index, or PyDict_Next's position
  Py_ssize_t count;  // of the items written, for the commas of a dict
  uint8_t kind;
};

enum : uint8_t { FRAME_LIST, FRAME_TUPLE, FRAME_DICT };

/* The texts left on the tape. A tape made for another value ends early, which is an error rather
   than a read past the end. */
struct Texts {
  const char* at;
  const char* end;

  [[gnu::always_inline]] bool copy_next(tarvix::ser::OutputBuffer& out) {
    uint32_t size;
    if (static_cast<size_t>(end - at) < sizeof size) return mismatch();
    memcpy(&size, at, sizeof size);
    at += sizeof size;
    if (static_cast<size_t>(end - at) < size) return mismatch();
    const char* text = at;
    at += size;
    return out.append_bytes(text, size);
  }

  [[gnu::cold]] static bool mismatch() {
    PyErr_SetString(PyExc_ValueError, "the tape was made for another value");
    return false;
  }
};

enum class Step { Failed, Scalar, Opened };

/* One value: a scalar's text copied, or a container's frame pushed and its bracket written. */
[[gnu::always_inline]] inline Step write_value(tarvix::ser::OutputBuffer& out, Texts& texts,
                                               tarvix::GrowableArray<EncodeFrame, 16>& stack, PyObject* value) {
  uint8_t kind;
  char bracket;
  if (value == Py_None || value == Py_True || value == Py_False) return texts.copy_next(out) ? Step::Scalar : Step::Failed;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type) {
    return texts.copy_next(out) ? Step::Scalar : Step::Failed;
  }
  if (type == &PyDict_Type) {
    kind = FRAME_DICT;
    bracket = '{';
  } else if (type == &PyList_Type) {
    kind = FRAME_LIST;
    bracket = '[';
  } else if (type == &PyTuple_Type) {
    kind = FRAME_TUPLE;
    bracket = '[';
  } else {
    PyErr_Format(PyExc_TypeError, "not a JSON value: %.100s", type->tp_name);
    return Step::Failed;
  }
  if (!stack.push(EncodeFrame{value, 0, 0, kind})) {
    PyErr_NoMemory();
    return Step::Failed;
  }
  return out.push_byte(static_cast<uint8_t>(bracket)) ? Step::Opened : Step::Failed;
}

/* The next value to write from the container on top of the stack, after its separator (and for a
   dict its key); closes the containers that have ended. Null when the walk is over, or failed
   (with an exception set). */
[[gnu::always_inline]] inline PyObject* next_value(tarvix::ser::OutputBuffer& out, Texts& texts,
                                                   tarvix::GrowableArray<EncodeFrame, 16>& stack) {
  while (!stack.empty()) {
    EncodeFrame& frame = stack.top();
    if (frame.kind == FRAME_DICT) {
      PyObject *key, *value;
      if (tarvix::private_api::dict_next(frame.container, &frame.next, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
          PyErr_SetString(PyExc_TypeError, "dict keys must be str");
          return NULL;
        }
        if ((frame.count++ != 0 && !out.push_byte(',')) || !texts.copy_next(out) || !out.push_byte(':')) return NULL;
        return value;
      }
      if (!out.push_byte('}')) return NULL;
    } else {
      const Py_ssize_t size = frame.kind == FRAME_LIST ? PyList_GET_SIZE(frame.container) : PyTuple_GET_SIZE(frame.container);
      if (frame.next < size) {
        PyObject* item = frame.kind == FRAME_LIST ? PyList_GET_ITEM(frame.container, frame.next)
                                                  : PyTuple_GET_ITEM(frame.container, frame.next);
        if (frame.next++ != 0 && !out.push_byte(',')) return NULL;
        return item;
      }
      if (!out.push_byte(']')) return NULL;
    }
    (void)stack.pop();
  }
  return NULL;
}

}  // namespace

static PyObject* encode(PyObject* module, PyObject* const* arguments, Py_ssize_t count) {
  (void)module;
  if (count != 2 || !PyBytes_CheckExact(arguments[1])) {
    PyErr_SetString(PyExc_TypeError, "expected encode(value, tape), the tape made by prepare_encode()");
    return NULL;
  }
  PyObject* tape = arguments[1];
  Texts texts{PyBytes_AS_STRING(tape), PyBytes_AS_STRING(tape) + PyBytes_GET_SIZE(tape)};
  tarvix::ser::OutputBuffer out;
  tarvix::GrowableArray<EncodeFrame, 16> stack;
  PyObject* value = arguments[0];
  do {
    if (write_value(out, texts, stack, value) == Step::Failed) return NULL;
    value = next_value(out, texts, stack);
  } while (value != NULL);
  if (PyErr_Occurred()) return NULL;
  if (texts.at != texts.end) return Texts::mismatch(), nullptr;
  return out.finish();
}

static PyMethodDef methods[] = {
    {"prepare", prepare, METH_O, "The tape of a decoded value."},
    {"build", build, METH_O, "The value built again from its tape."},
    {"prepare_encode", prepare_encode, METH_O, "The texts of a value's scalars and keys, in an encoder's order."},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)), METH_FASTCALL,
     "The value's JSON from the texts of its tape."},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tarvix_floor", NULL, 0, methods, slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_tarvix_floor(void) {
  tarvix::de::prepare_object_key_hash();
  return PyModuleDef_Init(&module_definition);
}
