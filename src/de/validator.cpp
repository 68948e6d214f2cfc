// The fragment validator: the grammar of the decoder, checked without making any object. Open
// containers are tracked as a stack of one byte each, so nesting never recurses.
#include "de/cursor.hpp"
#include "de/decoder.hpp"
#include "de/number.hpp"
#include "de/string.hpp"
#include "module/memory.hpp"

namespace tarvix::de {
namespace {

enum class ContainerKind : uint8_t { Array = 0, Object = 1 };
// ContainerOpened asks two things of run(). From validate_value it means that a new container, its
// kind in opened_, has still to be pushed; from continue_container it means that the container
// already on top has another member due, and nothing is pushed.
enum class ValidateStep : uint8_t { ValueComplete, ContainerOpened, Failed };

class Validator {
 public:
  Validator(const uint8_t* bytes, size_t length, DecodeError& error)
      : cursor_{bytes, bytes + length}, error_(error) {}

  bool run();
  const InputCursor& cursor() const { return cursor_; }

 private:
  ValidateStep validate_value();
  ValidateStep keyword(const char* rest, size_t rest_length, const char* name);
  ValidateStep open_object();
  ValidateStep continue_container(ContainerKind kind);
  bool check_key();

  ValidateStep failed(DecodeErrorKind kind) {
    error_.kind = kind;
    return ValidateStep::Failed;
  }
  ValidateStep opened(ContainerKind kind) {
    opened_ = kind;
    return ValidateStep::ContainerOpened;
  }

  InputCursor cursor_;
  GrowableArray<ContainerKind, 8> stack_;
  DecodeError& error_;
  // Meaningful just after validate_value has returned ContainerOpened. The next nested container
  // overwrites it, so run() pushes it before validating another value.
  ContainerKind opened_ = ContainerKind::Array;
};

ValidateStep Validator::keyword(const char* rest, size_t rest_length, const char* name) {
  return take_keyword(cursor_, rest, rest_length, name, error_) ? ValidateStep::ValueComplete : ValidateStep::Failed;
}

// Checks `"key" :` (the cursor at the opening quote) and the whitespace after the colon.
bool Validator::check_key() {
  // End of input counts as a missing member here, so `{"a":1,` fails with ExpectedMapItem, as
  // `{"a":1,}` does, and not with UnexpectedEof.
  if (cursor_.at_end() || *cursor_.next != '"') return fail(error_, DecodeErrorKind::ExpectedMapItem);
  ++cursor_.next;
  return validate_string(cursor_, error_) && take_colon(cursor_, error_);
}

ValidateStep Validator::open_object() {
  ++cursor_.next;
  skip_whitespace(cursor_);
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  if (*cursor_.next == '}') {
    ++cursor_.next;
    return ValidateStep::ValueComplete;
  }
  if (*cursor_.next != '"') {
    // Stepping over the offending byte moves the reported position past it: `{1}` fails at 2,
    // although the 1 stands at offset 1. In check_key the cursor stays on the byte, so `{"a":1,2}`
    // fails at 7, the offset of the 2.
    ++cursor_.next;
    return failed(DecodeErrorKind::ExpectedMapItem);
  }
  if (!check_key()) return ValidateStep::Failed;
  return opened(ContainerKind::Object);
}

ValidateStep Validator::validate_value() {
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  switch (*cursor_.next) {
    case '"':
      ++cursor_.next;
      return validate_string(cursor_, error_) ? ValidateStep::ValueComplete : ValidateStep::Failed;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      // The cursor still stands on the sign or first digit, unlike the string case, which has
      // already stepped over its quote.
      return validate_number(cursor_, error_) ? ValidateStep::ValueComplete : ValidateStep::Failed;
    case 'n': return keyword("ull", 3, "null");
    case 't': return keyword("rue", 3, "true");
    case 'f': return keyword("alse", 4, "false");
    case '[':
      ++cursor_.next;
      skip_whitespace(cursor_);
      if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
      // An empty container is complete at once and never reaches the stack, so an entry there
      // stands for a container whose first member has been started.
      if (*cursor_.next == ']') {
        ++cursor_.next;
        return ValidateStep::ValueComplete;
      }
      return opened(ContainerKind::Array);
    case '{': return open_object();
    default: return failed(DecodeErrorKind::ExpectedValue);
  }
}

// After a value inside the container on top of the stack: its separator, then either the next
// member (the container stays open) or its end (it is complete for the enclosing level).
ValidateStep Validator::continue_container(ContainerKind kind) {
  skip_whitespace(cursor_);
  if (cursor_.at_end()) return failed(DecodeErrorKind::UnexpectedEof);
  const uint8_t separator = *cursor_.next++;
  if (separator == ',') {
    skip_whitespace(cursor_);
    if (kind == ContainerKind::Object && !check_key()) return ValidateStep::Failed;
    // For an array the byte after the comma is left to validate_value, so the trailing comma in
    // `[1,]` is reported as ExpectedValue.
    return ValidateStep::ContainerOpened;
  }
  if (separator == (kind == ContainerKind::Object ? '}' : ']')) {
    // The pop comes before ValueComplete is returned, so that run() next looks at the enclosing
    // container, or finds the stack empty and the document finished.
    stack_.pop();
    return ValidateStep::ValueComplete;
  }
  return failed(kind == ContainerKind::Object ? DecodeErrorKind::ExpectedMapItem
                                              : DecodeErrorKind::ExpectedListItem);
}

// For `[1,{}]` the array is pushed, 1 completes, the comma leads to `{}`, which completes without
// a push, and `]` pops the array. The stack is then empty, and just whitespace may follow.
bool Validator::run() {
  skip_whitespace(cursor_);
  ValidateStep step = validate_value();
  for (;;) {
    switch (step) {
      case ValidateStep::ContainerOpened:
        if (!stack_.push(opened_)) return fail_out_of_memory(error_);
        step = validate_value();
        break;
      case ValidateStep::Failed:
        return false;
      case ValidateStep::ValueComplete:
        if (stack_.empty()) {
          skip_whitespace(cursor_);
          if (!cursor_.at_end()) return fail(error_, DecodeErrorKind::ExpectedEof);
          return true;
        }
        step = continue_container(stack_.top());
        // The container stays open on the stack; its next member's value comes next.
        if (step == ValidateStep::ContainerOpened) step = validate_value();
        break;
    }
  }
}

}  // namespace

bool validate_document(const uint8_t* bytes, size_t length, DecodeError& error, uint64_t& position) {
  Validator validator(bytes, length, error);
  if (validator.run()) return true;
  // Written on failure alone; on success the caller's value is left as it was.
  position = length - validator.cursor().left();
  return false;
}

}  // namespace tarvix::de
