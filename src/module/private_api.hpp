// The interpreter's private symbols that the decoder uses. They belong to no stable API: a later
// minor version may change a signature or a layout without notice, and a module built against it
// would then corrupt memory instead of failing. So they are declared, and the built module
// references them at all, only on the minor versions whose internal headers were compared with
// the use made of them here: the declaration of _PyDict_FromItems in pycore_dict.h, the layout
// of _Py_HashSecret_t in pycore_pyhash.h (SipHash's k0 and k1 as its first 16 bytes), and the
// layout of a dict's keys object and its entries in pycore_dict.h with _PyDict_Next in
// Objects/dictobject.c, which dict_next below follows.
// Checked: 3.14 (regular and free-threaded builds) and 3.15. Elsewhere the public path is compiled
// in. A version joins only once its headers have been compared, and tests/test_build.py's table
// with it.
#pragma once

#include <Python.h>

#define TARVIX_PRIVATE_API_CHECKED (PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x03100000)
// The layout of an OrderedDict (struct _odictobject and struct _odictnode in
// Objects/odictobject.c), which no header declares: compared on 3.14 only.
#define TARVIX_ORDERED_DICT_LAYOUT_CHECKED (PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000)

#if TARVIX_PRIVATE_API_CHECKED
// Looked up weakly, so that an interpreter that does not export them leaves them null.
extern "C" [[gnu::weak]] PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset,
                                                     PyObject* const* values, Py_ssize_t values_offset,
                                                     Py_ssize_t length);
extern "C" [[gnu::weak]] const unsigned char _Py_HashSecret[];
#endif

namespace tarvix::private_api {

using DictFromItems = PyObject* (*)(PyObject* const* keys, Py_ssize_t keys_offset, PyObject* const* values,
                                    Py_ssize_t values_offset, Py_ssize_t length);

// The interpreter's constructor of a dict from keys and values, sized for them at once and with
// the compact layout for string keys that inserting into PyDict_New() would reach only after
// growing step by step; null where it is not to be used.
inline DictFromItems dict_from_items() {
#if TARVIX_PRIVATE_API_CHECKED
  return _PyDict_FromItems;
#else
  return nullptr;
#endif
}

// The interpreter's hash secret, whose first 16 bytes are SipHash's key; null where it is not to
// be used.
inline const unsigned char* hash_secret() {
#if TARVIX_PRIVATE_API_CHECKED
  return _Py_HashSecret;
#else
  return nullptr;
#endif
}

#if TARVIX_PRIVATE_API_CHECKED
// The head of a dict's keys object (struct _dictkeysobject) and its two kinds of entry.
struct DictKeysHead {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0: general, 1: str keys only, 2: split
#ifdef Py_GIL_DISABLED
  PyMutex mutex;
#endif
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[];
};
struct DictGeneralEntry {
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};
struct DictStrEntry {
  PyObject* key;
  PyObject* value;
};
#endif

// PyDict_Next, with the same positions (one past the index of the entry returned), read inline
// from a combined table: it is a call per entry otherwise, which walking a dict of a few entries
// spends more on than on its entries. A split table (an instance's __dict__), or a version whose
// layout was not compared, takes PyDict_Next itself. The caller holds what PyDict_Next needs:
// the interpreter lock, or the dict's critical section.
[[gnu::always_inline]] inline bool dict_next(PyObject* dict, Py_ssize_t* position, PyObject** key, PyObject** value) {
#if TARVIX_PRIVATE_API_CHECKED
  const auto* object = reinterpret_cast<const PyDictObject*>(dict);
  if (object->ma_values == nullptr) [[likely]] {
    const auto* keys = reinterpret_cast<const DictKeysHead*>(object->ma_keys);
    const Py_ssize_t count = keys->nentries;
    Py_ssize_t i = *position;
    if (i < 0) return false;
    const void* entries = keys->indices + (size_t{1} << keys->log2_index_bytes);
    // Deleted entries keep their slot, with no value.
    auto next_of = [&](const auto* entry) {
      while (i < count && entry[i].value == nullptr) ++i;
      if (i >= count) return false;
      *key = entry[i].key;
      *value = entry[i].value;
      *position = i + 1;
      return true;
    };
    return keys->kind != 0 ? next_of(static_cast<const DictStrEntry*>(entries))
                           : next_of(static_cast<const DictGeneralEntry*>(entries));
  }
#endif
  return PyDict_Next(dict, position, key, value) != 0;
}

#if TARVIX_ORDERED_DICT_LAYOUT_CHECKED
// An OrderedDict is a dict followed by a doubly linked list of nodes, one a key, in its order.
// Every change to the list (a node added, moved or removed, the list cleared) adds one to `state`;
// all of them hold the OrderedDict's lock on the free-threaded build.
struct OrderedDictNode {
  PyObject* key;
  Py_hash_t hash;
  OrderedDictNode* next;
  OrderedDictNode* previous;
};
struct OrderedDictHead {
  PyDictObject dict;
  OrderedDictNode* first;
  OrderedDictNode* last;
  OrderedDictNode** fast_nodes;
  Py_ssize_t fast_nodes_size;
  void* resize_sentinel;
  size_t state;
};
#endif

// The state of an OrderedDict's order (0 where its layout was not compared, where no frame holds
// another). The caller holds the OrderedDict's lock, or the interpreter's.
[[gnu::always_inline]] inline size_t order_state(PyObject* ordered_dict) {
#if TARVIX_ORDERED_DICT_LAYOUT_CHECKED
  return reinterpret_cast<const OrderedDictHead*>(ordered_dict)->state;
#else
  (void)ordered_dict;
  return 0;
#endif
}

}  // namespace tarvix::private_api
