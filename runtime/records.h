// The runtime's plain records: values, the object header, and the layout of
// every built-in object kind. Everything here is trivially copyable and has no
// constructors; objects are allocated through the VM's allocator and always
// begin with the OSK_object header (C++ single inheritance keeps it first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct OSK_vm;
struct OSK_state;
struct OSK_object;
struct OSK_classdef;
struct OSK_string;
struct OSK_function;
struct OSK_module;
struct OSK_table;
struct OSK_symbol;
struct OSK_context;

// ---------------------------------------------------------------------------
// Exception codes, metamethod slots, keywords, class ids

enum OSK_xcode : int {
#define X(n) n,
#include "exceptions.def"
#undef X
  XCOUNT
};
static_assert(XCOUNT == 87);

namespace MM {
enum Slot : int {
#define X(n) n,
#include "metamethods.def"
#undef X
  COUNT
};
static_assert(COUNT == 58);
}  // namespace MM

// Keyword ids: the state keeps the keyword symbols in this order.
enum OSK_keyword : int {
#define K(name, text) KW_##name,
#include "keywords.def"
#undef K
  KW_COUNT
};
static_assert(KW_COUNT == 36);

// Value tags double as class ids 0..6.
enum : uint32_t {
  OSK_TNIL = 0,
  OSK_TREAL = 1,
  OSK_TINTEGER = 2,
  OSK_TBOOLEAN = 3,
  OSK_TTYPEID = 4,
  OSK_TOBJREF = 5,
  OSK_TWEAKREF = 6,
};

enum : int {
  CVALUE = 7,
  COBJECT = 8,
  CCLASS = 9,
  CSTRING = 10,
  CDSTRING = 11,
  CFUNCTION = 12,
  CMODULE = 13,
  CARRAY = 14,
  CTABLE = 15,
  CVECTOR = 16,
  CVECTOR_U8 = 17,
  CVECTOR_S8 = 18,
  CVECTOR_U16 = 19,
  CVECTOR_S16 = 20,
  CVECTOR_U32 = 21,
  CVECTOR_S32 = 22,
  CVECTOR_F = 23,
  CVECTOR_D = 24,
  CFIRSTFREE = 25,
};

// ---------------------------------------------------------------------------
// Values and the object header

struct OSK_value {
  uint32_t type;
  union {
    int32_t integer;
    int32_t index;  // weak references: slot in the target's weak table, -1 when unregistered
  };
  union {
    double real;
    OSK_object* object;
  };
};
static_assert(sizeof(OSK_value) == 16);
static_assert(std::is_trivially_copyable_v<OSK_value>);

// Table of the weak references that point at one object: each entry is the
// address of an OSK_value of tag 6, whose index field names its own slot.
struct OSK_weaktable {
  int32_t count;
  int32_t capacity;
  OSK_value** slots() { return reinterpret_cast<OSK_value**>(this + 1); }
};

struct OSK_object {
  OSK_object* release_next;
  OSK_object** release_prev;  // the slot that points here; null when in no list
  OSK_vm* vm;
  OSK_weaktable* weakrefs;
  int32_t refcount;
  uint32_t classid;
};
static_assert(std::is_trivially_copyable_v<OSK_object>);

// ---------------------------------------------------------------------------
// Callback shapes

// Every metamethod has the same shape; what a and b mean depends on the slot:
// GETINDEX (key, result), SETINDEX (key, value), COPY (start, result holding
// the count on entry), INSERT (key, value), DELETE (key or null, count or
// null), LENGTH (unused, result), COMPARE/EQ (other, result), CAST (result,
// target typeid value), operators (operand, result).
using OSK_metamethod = int (*)(OSK_object* self, OSK_value* a, OSK_value* b);
using OSK_construct = int (*)(OSK_vm* vm, int classid, OSK_value* init, int count, OSK_value* result);
using OSK_destruct = int (*)(OSK_object* self);
using OSK_castfn = int (*)(OSK_vm* vm, OSK_value* source, OSK_value* result, int target);
using OSK_unregister = void (*)(OSK_classdef* cls, void* classdata);
using OSK_cfunction = int (*)(OSK_vm* vm);
using OSK_unload = int (*)(OSK_module* module, int closing, void* userdata);

using OSK_alloc_fn = void* (*)(OSK_vm* vm, size_t size);
using OSK_realloc_fn = void* (*)(OSK_vm* vm, void* p, size_t size);
using OSK_free_fn = void (*)(OSK_vm* vm, void* p);

struct OSK_allocator {
  OSK_alloc_fn alloc;
  OSK_realloc_fn realloc;
  OSK_free_fn free;
};

// ---------------------------------------------------------------------------
// Built-in object layouts

struct OSK_classdef : OSK_object {
  OSK_string* name;  // null until the string class exists
  OSK_unregister unregister;
  void* classdata;
  OSK_construct construct;
  OSK_destruct destruct;
  OSK_metamethod seventh;  // not called by the core
  OSK_metamethod mm[MM::COUNT];
  int32_t id;
  int32_t ancestor;
  int32_t registered;
};

struct OSK_string : OSK_object {
  OSK_string* bucket_next;
  OSK_string* bucket_prev;
  char* data;  // always NUL-terminated at length
  int32_t length;
  uint32_t string_hash;  // script-visible hash: first 32 bytes only
  uint64_t pool_hash;    // hash of the whole content; drives the pool's index
};

struct OSK_array : OSK_object {
  int32_t length;
  int32_t capacity;
  OSK_value* values;
};

// One table entry as natives see it through osk_table_entry_at.
// Key and value first: a lookup reads the key and then the value, and in
// the first 32 bytes they share a cache line for three entries in four.
struct OSK_tentry {
  OSK_value key;
  OSK_value value;
  uint32_t hash;   // key_hash of the key: decides the walk order
  uint32_t lhash;  // the hash the lookup index uses (strings: of the whole text)
  uint32_t seq;    // insertion sequence: later keys walk first within a hash group
  uint32_t unused;
};

struct OSK_table : OSK_object {
  int32_t length;
  int32_t capacity;     // follows the growth rule; the entry block's size
  OSK_tentry* entries;  // dense, in no particular order
  int32_t* index;       // open addressing over entries, -1 free, -2 deleted
  int32_t index_mask;   // index size - 1 (0 while there is no index: small tables scan)
  int32_t index_used;   // slots taken, deleted ones included
  int32_t* order;       // entry numbers in walk order; valid while order_valid
  int32_t order_capacity;
  int32_t order_valid;
  uint32_t next_seq;
  int32_t last_found;  // entry where a string key was found last; checked before use
};

struct OSK_dstring : OSK_object {
  char* buffer;
  int32_t length;
  int32_t capacity;
};

struct OSK_vector : OSK_object {
  int32_t length;
  int32_t capacity;
  int32_t elemsize;
  void* data;
};

// Function flags
enum : uint16_t {
  OSK_FNATIVE = 0x01,
  OSK_FARGS = 0x02,
  OSK_FRESULT = 0x04,
  OSK_FDECLARED = 0x08,
  OSK_FINIT = 0x10,
  OSK_FEXPORTED = 0x20,
  OSK_FUPVALUES = 0x40,
  OSK_FBLOCK = 0x80,
  // Some code writes the function's arguments (its own or a nested
  // function's): the VM then pins what it reads from them.
  OSK_FARGSWRITTEN = 0x100,
};

struct OSK_function : OSK_object {
  OSK_module* module;  // no reference held
  OSK_string* name;    // one reference held
  uint16_t flags;
  uint8_t results;
  uint8_t reqargs;
  uint8_t optargs;  // 255: any number
  uint8_t tupargs;
  uint8_t framesize;
  uint8_t cleanup_extra;    // extra cleanup-table slots, 16 entries each
  uint8_t varcount;         // high-water mark of registers in variable use
  int16_t fastcall;         // the VM's: argument count + 1 of a direct entry, 0 for none
  uint16_t loopslots;       // the VM's: frame slots past the registers for its loop marks
  int16_t fastcall_result;  // the VM's: fastcall for calls that want a result (0 when it gives none)
  OSK_cfunction native;
  uint8_t* code;
  int32_t codesize;
  int32_t linecount;
  int32_t* lines;
  int32_t constcount;
  OSK_value* constants;
  OSK_function* enclosing;  // the function this one is nested in (upvalue checks)
  void* vmcode;             // the VM's private predecoded form, or null
  // A native function of one real that cannot fail may name the C function
  // that computes it: the VM then calls that on a real argument without
  // making a frame (the math module's sqrt, floor and the like).
  double (*real_fn)(double);
};

struct OSK_module : OSK_object {
  int32_t id;
  int32_t export_count;
  OSK_table* exports;  // exported names to values; holds __modname and __filename
  char* source;
  int32_t source_length;
  int32_t fcount;
  int32_t fcapacity;
  OSK_function** functions;  // one reference each
  int32_t expected_refs;     // -1: the unload test is off
  int32_t scount;
  int32_t scapacity;
  OSK_value* statics;
  OSK_unload unload;
  void* userdata;
  int32_t queued;          // on the unload queue
  OSK_module* queue_next;  // the unload queue's link
};

// ---------------------------------------------------------------------------
// The VM

struct OSK_vm {
  int32_t heapsize;
  OSK_value* heap;
  int32_t pc;
  int32_t base;
  int32_t sp;
  int32_t argbase;
  OSK_alloc_fn alloc;
  OSK_realloc_fn realloc;
  OSK_free_fn free;
  int32_t resv;
  int32_t argv;
  int32_t argc;
  int32_t status;
  OSK_state* state;
  OSK_value exception;
  int32_t closing;
  int32_t call_depth;      // nested host calls and compiles on the C stack
  int32_t returned_value;  // a return out of block frames carries a value
  // Nonzero: functions are decoded into the compiler's instructions alone,
  // without the decoder's specialised and fused records, so that those can
  // be checked against what they replace. Fixed when the VM is made.
  int32_t plain_code;

  // String pool. The idle list holds strings whose last reference went away.
  OSK_string** pool;  // null once the pool is closed
  int32_t pool_mask;
  int32_t pool_count;
  OSK_object* idle_head;  // a release list: most recently released first
  OSK_string* idle_tail;
  int32_t idle_count;
  int32_t idle_limit;
  // Blocks of evicted short strings, by size class (texts of 16 bytes
  // each), kept for the next strings of the same size; chained through
  // release_next.
  OSK_string* string_spares[4];
  int32_t string_spare_count[4];
};

// ---------------------------------------------------------------------------
// Recovery points

// A recovery point. osk_raise pops the compile contexts counted on the
// innermost point, unlinks it and throws OSK_raised, which the osk_protect
// frame that pushed the point catches.
struct OSK_recovery {
  OSK_recovery* next;
  int32_t contexts;
};

struct OSK_raised {};
