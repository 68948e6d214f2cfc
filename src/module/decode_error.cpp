#include "module/decode_error.hpp"

#include "module/interned.hpp"
#include "module/ref.hpp"

namespace tarvix {
namespace {

using de::DecodeErrorKind;

const char* fixed_message(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::UnexpectedEof: return "unexpected EOF";
    case DecodeErrorKind::ExpectedEof: return "expected EOF";
    case DecodeErrorKind::ExpectedListItem: return "expected list item";
    case DecodeErrorKind::ExpectedMapItem: return "expected map item";
    case DecodeErrorKind::ExpectedDecimalDigit: return "expected a decimal digit";
    case DecodeErrorKind::ExpectedValue: return "expected a JSON value";
    case DecodeErrorKind::InvalidUtf8: return "invalid UTF-8 encoding";
    case DecodeErrorKind::InvalidEscape: return "invalid string escape sequence";
    case DecodeErrorKind::InvalidNumber: return "invalid number";
    case DecodeErrorKind::UnescapedControl: return "unescaped control character in string";
    case DecodeErrorKind::ExpectedKeyword:
    case DecodeErrorKind::PendingException:
    case DecodeErrorKind::Utf8Validation: break;
  }
  return nullptr;
}

// The UnicodeDecodeError of a string whose content is not well-formed UTF-8: its object is that
// content (escapes resolved), and start and end delimit the offending sequence in it (end is the
// content's end when the content stops inside a sequence).
PyObject* make_utf8_error(const de::DecodeError& error) {
  const de::Utf8Failure& failure = error.utf8;
  PyRef reason = PyRef::steal(
      failure.length != 0
          ? PyUnicode_FromFormat("invalid utf-8 sequence of %zu bytes from index %zu", failure.length, failure.index)
          : PyUnicode_FromFormat("incomplete utf-8 byte sequence from index %zu", failure.index));
  if (!reason) return nullptr;
  const size_t end = failure.length != 0 ? failure.index + failure.length : error.content_length;
  return PyUnicodeDecodeError_Create("utf-8", reinterpret_cast<const char*>(error.content),
                                     static_cast<Py_ssize_t>(error.content_length),
                                     static_cast<Py_ssize_t>(failure.index), static_cast<Py_ssize_t>(end),
                                     PyUnicode_AsUTF8(reason.get()));
}

PyObject* make_exception(de::DecodeError& error) {
  switch (error.kind) {
    case DecodeErrorKind::PendingException: return error.exception.release();
    case DecodeErrorKind::Utf8Validation: return make_utf8_error(error);
    default: {
      PyRef message = PyRef::steal(error.kind == DecodeErrorKind::ExpectedKeyword
                                       ? PyUnicode_FromFormat("expected \"%s\"", error.keyword)
                                       : PyUnicode_FromString(fixed_message(error.kind)));
      return message ? PyObject_CallOneArg(PyExc_ValueError, message.get()) : nullptr;
    }
  }
}

}  // namespace

void raise_decode_error(de::DecodeError& error, uint64_t position) {
  PyRef exception = PyRef::steal(make_exception(error));
  if (!exception) return;  // the interpreter's exception (lack of memory) is already set
  PyRef note = PyRef::steal(PyUnicode_FromFormat("at input location %llu", static_cast<unsigned long long>(position)));
  PyRef result;
  if (note) result = PyRef::steal(PyObject_CallMethodOneArg(exception.get(), interned.add_note, note.get()));
  // A failing add_note never replaces the decode error; its own exception is discarded.
  if (!result) PyErr_Clear();
  PyErr_SetRaisedException(exception.release());
}

}  // namespace tarvix
