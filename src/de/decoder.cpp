#include "de/decoder.hpp"

#include <cstring>

#include "de/cursor.hpp"
#include "de/number.hpp"
#include "de/string.hpp"
#include "module/memory.hpp"

namespace tarvix::de {
namespace {

// One open container. The frame owns the container and, for an object, the key of the member
// whose value is being decoded (null between members and for arrays).
struct DecodeFrame {
  PyObject* container;
  PyObject* key;
  bool is_object;
};

enum class DecodeStep : uint8_t { ValueReady, ContainerOpened, StepFailed };

class Decoder {
 public:
  Decoder(const uint8_t* bytes, size_t length, PyObject* hook, DecodeError& error)
      : cursor_{bytes, bytes + length}, hook_(hook), error_(error) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Releases whatever a failure left on the stack.
  ~Decoder() {
    for (const DecodeFrame& frame : stack_) {
      Py_DECREF(frame.container);
      Py_XDECREF(frame.key);
    }
  }

  PyObject* run();
  const InputCursor& cursor() const { return cursor_; }

 private:
  DecodeStep parse_value();
  DecodeStep open_array();
  DecodeStep open_object();
  DecodeStep keyword(const char* rest, size_t rest_length, PyObject* value, const char* name);
  DecodeStep complete_member(PyObject* value);
  DecodeStep continue_object(DecodeFrame& frame);
  DecodeStep continue_array();
  bool read_key(PyObject*& key);
  DecodeStep call_object_hook(PyObject* dict);

  DecodeStep ready(PyObject* value) {
    value_ = value;
    return DecodeStep::ValueReady;
  }
  DecodeStep failed(DecodeErrorKind kind) {
    error_.kind = kind;
    return DecodeStep::StepFailed;
  }
  DecodeStep failed_pending() {
    fail_pending(error_);
    return DecodeStep::StepFailed;
  }

  InputCursor cursor_;
  GrowableArray<DecodeFrame, 4> stack_;
  PyObject* const hook_;
  DecodeError& error_;
  PyObject* value_ = nullptr;     // ValueReady: the new reference
  DecodeFrame opened_{};          // ContainerOpened: the frame to push
};

DecodeStep Decoder::keyword(const char* rest, size_t rest_length, PyObject* value, const char* name) {
  ++cursor_.next;
  if (cursor_.left() >= rest_length && std::memcmp(cursor_.next, rest, rest_length) == 0) {
    cursor_.next += rest_length;
    return ready(Py_NewRef(value));
  }
  error_.keyword = name;
  return failed(DecodeErrorKind::ExpectedKeyword);
}

DecodeStep Decoder::parse_value() {
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  switch (*cursor_.next) {
    case '"': {
      ++cursor_.next;
      PyObject* string = decode_string(cursor_, error_);
      return string != nullptr ? ready(string) : DecodeStep::StepFailed;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      PyObject* number = decode_number(cursor_, error_);
      return number != nullptr ? ready(number) : DecodeStep::StepFailed;
    }
    case 'n': return keyword("ull", 3, Py_None, "null");
    case 't': return keyword("rue", 3, Py_True, "true");
    case 'f': return keyword("alse", 4, Py_False, "false");
    case '[': return open_array();
    case '{': return open_object();
    default: return failed(DecodeErrorKind::ExpectedValue);
  }
}

DecodeStep Decoder::open_array() {
  ++cursor_.next;
  PyObject* list = PyList_New(0);
  if (list == nullptr) return failed_pending();
  skip_whitespace(cursor_);
  if (cursor_.at_end()) {
    Py_DECREF(list);
    return failed(DecodeErrorKind::UnexpectedEof);
  }
  if (*cursor_.next == ']') {
    ++cursor_.next;
    return ready(list);
  }
  opened_ = DecodeFrame{list, nullptr, false};
  return DecodeStep::ContainerOpened;
}

// Reads `"key" :` (the cursor at the opening quote) and the whitespace after the colon.
bool Decoder::read_key(PyObject*& key) {
  if (cursor_.at_end() || *cursor_.next != '"') return fail(error_, DecodeErrorKind::ExpectedMapItem);
  ++cursor_.next;
  key = decode_string(cursor_, error_);
  if (key == nullptr) return false;
  skip_whitespace(cursor_);
  if (cursor_.at_end() || *cursor_.next != ':') {
    Py_CLEAR(key);
    return fail(error_, DecodeErrorKind::ExpectedMapItem);
  }
  ++cursor_.next;
  skip_whitespace(cursor_);
  return true;
}

DecodeStep Decoder::open_object() {
  ++cursor_.next;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return failed_pending();
  skip_whitespace(cursor_);
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  if (*cursor_.next == '}') {
    ++cursor_.next;
    return call_object_hook(dict.release());
  }
  if (*cursor_.next != '"') {
    ++cursor_.next;
    return failed(DecodeErrorKind::ExpectedMapItem);
  }
  PyObject* key;
  if (!read_key(key)) return DecodeStep::StepFailed;
  opened_ = DecodeFrame{dict.release(), key, true};
  return DecodeStep::ContainerOpened;
}

DecodeStep Decoder::call_object_hook(PyObject* dict) {
  if (hook_ == nullptr) return ready(dict);
  PyObject* arguments[2] = {nullptr, dict};
  PyObject* replacement =
      PyObject_Vectorcall(hook_, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(dict);
  if (replacement == nullptr) return failed_pending();
  return ready(replacement);
}

// Puts a finished value into the innermost open container and reads what follows it: the next
// member or element (the container stays open) or the container's end (it becomes the value).
DecodeStep Decoder::complete_member(PyObject* value) {
  DecodeFrame& frame = stack_.top();
  if (frame.is_object) {
    const int status = PyDict_SetItem(frame.container, frame.key, value);
    Py_DECREF(value);
    Py_CLEAR(frame.key);
    if (status < 0) return failed_pending();
    return continue_object(frame);
  }
  const int status = PyList_Append(frame.container, value);
  Py_DECREF(value);
  if (status < 0) return failed_pending();
  return continue_array();
}

DecodeStep Decoder::continue_object(DecodeFrame& frame) {
  skip_whitespace(cursor_);
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  const uint8_t separator = *cursor_.next++;
  if (separator == ',') {
    skip_whitespace(cursor_);
    if (!read_key(frame.key)) return DecodeStep::StepFailed;
    return DecodeStep::ContainerOpened;
  }
  if (separator == '}') return call_object_hook(stack_.pop().container);
  return failed(DecodeErrorKind::ExpectedMapItem);
}

DecodeStep Decoder::continue_array() {
  skip_whitespace(cursor_);
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  const uint8_t separator = *cursor_.next++;
  if (separator == ',') {
    skip_whitespace(cursor_);
    return DecodeStep::ContainerOpened;
  }
  if (separator == ']') return ready(stack_.pop().container);
  return failed(DecodeErrorKind::ExpectedListItem);
}

PyObject* Decoder::run() {
  skip_whitespace(cursor_);
  DecodeStep step = parse_value();
  for (;;) {
    switch (step) {
      case DecodeStep::ContainerOpened:
        if (!stack_.push(opened_)) {
          Py_DECREF(opened_.container);
          Py_XDECREF(opened_.key);
          fail_out_of_memory(error_);
          return nullptr;
        }
        step = parse_value();
        break;
      case DecodeStep::StepFailed:
        return nullptr;
      case DecodeStep::ValueReady:
        if (stack_.empty()) {
          PyRef value = PyRef::steal(value_);
          skip_whitespace(cursor_);
          if (!cursor_.at_end()) {
            error_.kind = DecodeErrorKind::ExpectedEof;
            return nullptr;
          }
          return value.release();
        }
        step = complete_member(value_);
        // The container stays open on the stack; its next value comes next.
        if (step == DecodeStep::ContainerOpened) step = parse_value();
        break;
    }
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
