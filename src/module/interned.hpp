// Attribute names the module frame uses, created once as interned strings and kept for the life
// of the process.
#pragma once

#include <Python.h>

namespace tarvix {

struct InternedNames {
  PyObject* all;       // "__all__"
  PyObject* name;      // "__name__"
  PyObject* add_note;  // "add_note"
};

// Filled by module initialisation before any entry point can run.
extern InternedNames interned;

bool intern_names();

}  // namespace tarvix
