// The adversary build (TARVIX_ADVERSARY, `make test-adversary`): every point where Python code may
// run during an encode or decode calls a function that the tests install, which does what such
// code may do (empties, refills, grows or shrinks the containers being written, drops references,
// collects garbage, raises), so that a fast path which takes a fact as settled across such a point
// is caught at once instead of by a chance interleaving. In every other build the points are
// empty and cost nothing.
//
// The points:
//   Hook        the hook has returned (its result held): the hook's own code may do more.
//   Release     a reference is dropped that is the last one of an object whose deallocation may
//               run code (a finalizer, a weakref callback, those of what it holds); every release
//               of the module's code is one, through Py_DECREF and Py_XDECREF (see below).
//   IntText     the interpreter is about to convert an integer to or from decimal text, which
//               checks for signals (and so runs a due garbage collection) as it goes.
//   OrderNext   an OrderedDict's iterator is about to find its next key, hashing and comparing.
//   KeyLookup   a key is about to be looked up in a dict, hashing and comparing.
//   SectionEnd  free-threaded build: a critical section on a container has ended, after which any
//               other thread may change the container.
//   TypeText    str() of a type is about to be taken for an error message.
//   DictMade    the decoder has made a dict from its members: a repeated key's earlier value was
//               released inside the interpreter's own insertion.
// Python code that runs inside one of the interpreter's own functions cannot call the adversary
// from in there: the nearest point of the module's own stands for it (DictMade for a dict's
// insertion; an allocation only schedules a collection, which runs where Python code runs next).
// At Hook, IntText, OrderNext and KeyLookup the code that runs may raise: there the adversary may
// raise too, and the module takes its exception as the failure of the call the point stands for.
// Elsewhere an exception of the adversary's goes to the unraisable hook, as a finalizer's does.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarvix::adversary {

enum class Point : uint8_t { Hook, Release, IntText, OrderNext, KeyLookup, SectionEnd, TypeText, DictMade };
inline constexpr int kPointCount = 8;

#ifdef TARVIX_ADVERSARY

// Calls the installed adversary with the point's name and `subject` (borrowed; may be null). With
// `may_fail`, returns false when the adversary raised, its exception pending; otherwise true.
bool visit(Point point, PyObject* subject, bool may_fail);

// Installs `adversary` (a callable, or None to remove it): the function behind the module's
// `_adversary` attribute in this build.
PyObject* install(PyObject* module, PyObject* adversary);

// Whether the point's call may go on: false when the adversary raised in its place.
[[nodiscard]] inline bool allows(Point point, PyObject* subject) { return visit(point, subject, true); }

inline void at(Point point, PyObject* subject) { (void)visit(point, subject, false); }

// A release: the adversary is called before the last reference of an object goes, unless the
// object's deallocation surely runs no code (the exact scalar types, and the exact empty
// containers, which hold nothing).
void release(PyObject* object);
inline void release_if_any(PyObject* object) {
  if (object != nullptr) release(object);
}

#else

[[nodiscard]] constexpr bool allows(Point, PyObject*) { return true; }
constexpr void at(Point, PyObject*) {}

#endif

// The end of a critical section on `container`: the free-threaded build lets other threads at it
// from here on; with the interpreter lock none can run before this thread runs Python code.
inline void section_ended([[maybe_unused]] PyObject* container) {
#ifdef Py_GIL_DISABLED
  at(Point::SectionEnd, container);
#endif
}

}  // namespace tarvix::adversary

#ifdef TARVIX_ADVERSARY
// Every reference the module drops passes by the adversary: this header is included before any
// other in this build (the compiler's -include), and after Python.h, whose own inline functions
// keep the interpreter's definitions.
#undef Py_DECREF
#define Py_DECREF(op) ::tarvix::adversary::release(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::tarvix::adversary::release_if_any(_PyObject_CAST(op))
#endif
