#include "de/decoder.hpp"

#include "de/cursor.hpp"
#include "de/number.hpp"
#include "de/string.hpp"
#include "module/adversary.hpp"
#include "module/memory.hpp"
#include "module/private_api.hpp"

namespace tarvix::de {
namespace {

// One open container: where its finished members start on the value stack. An array's members
// are its elements; an object's are its keys and values, alternating.
struct DecodeFrame {
  size_t first_member;
  bool is_object;
};

// Members of open containers wait on one value stack and the container is made once it is
// complete, at its exact size: a list never grows and a dict never rehashes while being filled.
// Everything on the stack is owned by it, so a failure releases it all in the destructor.
class Decoder {
 public:
  Decoder(const uint8_t* bytes, size_t length, PyObject* hook, DecodeError& error)
      : cursor_{bytes, bytes + length}, hook_(hook), error_(error) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { release_members(0); }

  PyObject* run();
  const InputCursor& cursor() const { return cursor_; }

 private:
  PyObject* parse_scalar();
  PyObject* keyword(const char* rest, size_t rest_length, PyObject* value, const char* name);
  bool read_key();
  bool open(bool is_object);
  bool push_member(PyObject* member);
  PyObject* close_array();
  PyObject* close_object();
  PyObject* call_object_hook(PyObject* dict);
  void release_members(size_t from) {
    while (members_.size() > from) Py_DECREF(members_.pop());
  }
  PyObject* failed(DecodeErrorKind kind) {
    error_.kind = kind;
    return nullptr;
  }

  InputCursor cursor_;
  GrowableArray<DecodeFrame, 4> frames_;
  GrowableArray<PyObject*, 16> members_;
  ByteBuffer scratch_;  // escaped strings are resolved here
  PyObject* const hook_;
  DecodeError& error_;
};

PyObject* Decoder::keyword(const char* rest, size_t rest_length, PyObject* value, const char* name) {
  return take_keyword(cursor_, rest, rest_length, name, error_) ? Py_NewRef(value) : nullptr;
}

// A value that is not a container, the cursor at its first byte.
PyObject* Decoder::parse_scalar() {
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  switch (*cursor_.next) {
    case '"':
      ++cursor_.next;
      return decode_string(cursor_, scratch_, error_);
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return decode_number(cursor_, error_);
    case 'n': return keyword("ull", 3, Py_None, "null");
    case 't': return keyword("rue", 3, Py_True, "true");
    case 'f': return keyword("alse", 4, Py_False, "false");
    default: return failed(DecodeErrorKind::ExpectedValue);
  }
}

bool Decoder::push_member(PyObject* member) {
  if (members_.push(member)) return true;
  Py_DECREF(member);
  return fail_out_of_memory(error_);
}

bool Decoder::open(bool is_object) {
  if (frames_.push(DecodeFrame{members_.size(), is_object})) return true;
  return fail_out_of_memory(error_);
}

// Reads `"key" :` and the whitespace after the colon onto the value stack; the cursor is at
// the byte that should be the key's opening quote.
bool Decoder::read_key() {
  if (cursor_.at_end() || *cursor_.next != '"') return fail(error_, DecodeErrorKind::ExpectedMapItem);
  ++cursor_.next;
  PyObject* key = decode_key(cursor_, scratch_, error_);
  return key != nullptr && push_member(key) && take_colon(cursor_, error_);
}

PyObject* Decoder::close_array() {
  const size_t first = frames_.pop().first_member;
  const size_t count = members_.size() - first;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) {
    fail_pending(error_);
    return nullptr;
  }
  // The references move from the stack into the list.
  for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), members_[first + i]);
  members_.truncate(first);
  return list;
}

PyObject* Decoder::close_object() {
  const size_t first = frames_.pop().first_member;
  const size_t count = (members_.size() - first) / 2;
  // Members go in in document order, so a repeated key keeps its first position and its last
  // value.
  PyObject* dict;
  bool inserted;
  if (const private_api::DictFromItems from_items = private_api::dict_from_items()) {
    PyObject* const* keys = &members_[first];
    dict = from_items(keys, 2, keys + 1, 2, static_cast<Py_ssize_t>(count));
    inserted = dict != nullptr;
  } else {
    dict = PyDict_New();
    inserted = dict != nullptr;
    for (size_t i = 0; inserted && i < count; ++i) {
      inserted = PyDict_SetItem(dict, members_[first + 2 * i], members_[first + 2 * i + 1]) == 0;
    }
  }
  if (inserted) adversary::at(adversary::Point::DictMade, dict);
  release_members(first);
  if (!inserted) {
    Py_XDECREF(dict);
    fail_pending(error_);
    return nullptr;
  }
  return call_object_hook(dict);
}

// Takes over the reference to a finished dict; returns what replaces it.
PyObject* Decoder::call_object_hook(PyObject* dict) {
  if (hook_ == nullptr) return dict;
  PyObject* arguments[2] = {nullptr, dict};
  PyObject* replacement =
      PyObject_Vectorcall(hook_, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (replacement != nullptr && !adversary::allows(adversary::Point::Hook, replacement)) Py_CLEAR(replacement);
  Py_DECREF(dict);
  if (replacement == nullptr) fail_pending(error_);
  return replacement;
}

PyObject* Decoder::run() {
  PyObject* value;
  // The kind of the innermost open container, kept here rather than read from the stack of frames
  // at every separator.
  bool in_object = false;
  skip_whitespace(cursor_);

parse_value:
  // The value step, the cursor at the value's first byte (or at the end).
  if (!cursor_.at_end() && *cursor_.next == '[') {
    ++cursor_.next;
    skip_whitespace(cursor_);
    if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
    if (*cursor_.next == ']') {
      ++cursor_.next;
      value = PyList_New(0);
      if (value == nullptr) return fail_pending(error_), nullptr;
      goto value_ready;
    }
    if (!open(false)) return nullptr;
    in_object = false;
    goto parse_value;
  }
  if (!cursor_.at_end() && *cursor_.next == '{') {
    ++cursor_.next;
    skip_whitespace(cursor_);
    if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
    if (*cursor_.next == '}') {
      ++cursor_.next;
      value = PyDict_New();
      if (value == nullptr) return fail_pending(error_), nullptr;
      value = call_object_hook(value);
      if (value == nullptr) return nullptr;
      goto value_ready;
    }
    if (*cursor_.next != '"') {
      ++cursor_.next;
      return failed(DecodeErrorKind::ExpectedMapItem);
    }
    if (!open(true) || !read_key()) return nullptr;
    in_object = true;
    goto parse_value;
  }
  value = parse_scalar();
  if (value == nullptr) return nullptr;

value_ready:
  // A complete value: the document's, or the next member of the innermost open container.
  if (frames_.empty()) {
    PyRef result = PyRef::steal(value);
    skip_whitespace(cursor_);
    if (!cursor_.at_end()) return failed(DecodeErrorKind::ExpectedEof);
    return result.release();
  }
  if (!push_member(value)) return nullptr;
  skip_whitespace(cursor_);
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  {
    // The separator is consumed before it is examined.
    const uint8_t separator = *cursor_.next++;
    if (in_object) {
      if (separator == ',') {
        skip_whitespace(cursor_);
        if (!read_key()) return nullptr;
        goto parse_value;
      }
      if (separator == '}') {
        value = close_object();
        if (value == nullptr) return nullptr;
        in_object = !frames_.empty() && frames_.top().is_object;
        goto value_ready;
      }
      return failed(DecodeErrorKind::ExpectedMapItem);
    }
    if (separator == ',') {
      skip_whitespace(cursor_);
      goto parse_value;
    }
    if (separator == ']') {
      value = close_array();
      if (value == nullptr) return nullptr;
      in_object = !frames_.empty() && frames_.top().is_object;
      goto value_ready;
    }
    return failed(DecodeErrorKind::ExpectedListItem);
  }
}

}  // namespace

PyObject* decode_document(const uint8_t* bytes, size_t length, PyObject* hook, DecodeError& error,
                          uint64_t& position) {
  Decoder decoder(bytes, length, hook, error);
  PyObject* value = decoder.run();
  if (value == nullptr) position = length - decoder.cursor().left();
  return value;
}

}  // namespace tarvix::de
