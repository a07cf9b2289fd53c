// Dynamic strings: mutable byte strings, not pooled. The byte after the text
// is always 0, so the buffer can be handed to C functions as text.
#include <cstring>

#include "classes.h"

static constexpr int32_t kStep = 32;

// The capacity rule for a need of n bytes (the terminating zero included).
static int32_t capacity_for(int32_t c, int64_t n) { return osk_grow_capacity(c, n, kStep, kStep); }

// Every byte from the end of the text to the end of the capacity is zero:
// each change of the text keeps that (a shrink clears what it frees), so
// making room clears only the new part of the block, and appends stay
// amortised O(1) instead of clearing the whole free tail each time.
// Applies the capacity rule; answers false (dstring unchanged) without memory.
static bool fit(OSK_dstring* d, int64_t n) {
  // Growing text never shrinks the block (only deletion does), so appends run
  // 1, 33, 81, 153 ... instead of bouncing between growth and halving.
  if (n <= d->capacity) return true;
  int32_t cap = capacity_for(d->capacity, n);
  if (cap < 0) return false;
  char* b = static_cast<char*>(osk_realloc(d->vm, d->buffer, static_cast<size_t>(cap)));
  if (!b) return false;
  memset(b + d->capacity, 0, static_cast<size_t>(cap - d->capacity));
  d->buffer = b;
  d->capacity = cap;
  return true;
}

static OSK_dstring* make(OSK_vm* vm, int32_t capacity) {
  auto* d = static_cast<OSK_dstring*>(osk_object_alloc(vm, sizeof(OSK_dstring), CDSTRING));
  if (!d) return nullptr;
  d->buffer = static_cast<char*>(osk_alloc(vm, static_cast<size_t>(capacity)));
  if (!d->buffer) {
    osk_object_free(d);
    return nullptr;
  }
  d->capacity = capacity;
  memset(d->buffer, 0, static_cast<size_t>(capacity));
  return d;
}

OSK_dstring* osk_dstring_new(OSK_vm* vm, const char* bytes, int length) {
  if (length < 0 || length == INT32_MAX) return nullptr;
  OSK_dstring* d = make(vm, length + 1);
  if (!d) return nullptr;
  if (bytes) {
    memcpy(d->buffer, bytes, static_cast<size_t>(length));
    d->length = length;
  }
  return d;
}

OSK_dstring* osk_dstring_new_text(OSK_vm* vm, const char* text) {
  size_t n = strlen(text);
  if (n >= INT32_MAX) return nullptr;
  return osk_dstring_new(vm, text, static_cast<int>(n));
}

int osk_dstring_write(OSK_dstring* d, int position, const char* bytes, int length) {
  int64_t end = static_cast<int64_t>(position) + length;
  if (position < 0 || length < 0) return XLOWINDEX;
  if (end >= d->length) {
    if (!fit(d, end + 1)) return XMEMORY;
    d->length = static_cast<int32_t>(end);
  }
  memcpy(d->buffer + position, bytes, static_cast<size_t>(length));
  return XNONE;
}

// The bytes an operand puts into a dstring: a text's, or the low byte of a
// number (kept in *one).
static void operand_bytes(const OSK_value* v, char* one, const char** bytes, int32_t* n) {
  if (osk_text_bytes(v, bytes, n)) return;
  *one = static_cast<char>(osk_value_to_int(v) & 0xff);
  *bytes = one;
  *n = 1;
}

static int dstring_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  if (count <= 0) {
    OSK_dstring* d = make(vm, 1);
    if (!d) return XCONSTRUCTOR;
    *result = osk_objref(d);
    return XNONE;
  }
  char* buf;
  if (int code = osk_bytes_of_numbers(vm, init, count, &buf)) return code;
  auto* d = static_cast<OSK_dstring*>(osk_object_alloc(vm, sizeof(OSK_dstring), CDSTRING));
  if (!d) {
    osk_free(vm, buf);
    return XCONSTRUCTOR;
  }
  d->buffer = buf;
  d->length = count;
  d->capacity = count + 1;
  *result = osk_objref(d);
  return XNONE;
}

static int dstring_destruct(OSK_object* o) {
  auto* d = static_cast<OSK_dstring*>(o);
  osk_free(o->vm, d->buffer);
  d->buffer = nullptr;
  return XNONE;
}

static int dstring_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  auto* d = static_cast<OSK_dstring*>(self);
  int32_t i;
  if (!osk_value_number(key, &i)) return XWRONGTYPE;
  if (i < 0) return XLOWINDEX;
  if (i >= d->length) {
    if (!fit(d, static_cast<int64_t>(i) + 2)) return XMEMORY;
    d->length = i + 1;
  }
  d->buffer[i] = static_cast<char>(osk_value_to_int(value) & 0xff);
  return XNONE;
}

static int dstring_copy(OSK_object* self, OSK_value* startv, OSK_value* result) {
  auto* d = static_cast<OSK_dstring*>(self);
  int32_t start = osk_value_to_int(startv);
  int32_t count = osk_value_to_int(result);
  if (int code = osk_range_check(start, count, d->length)) return code;
  OSK_dstring* r = osk_dstring_new(self->vm, d->buffer + start, count);
  if (!r) return XCONSTRUCTOR;
  *result = osk_objref(r);
  return XNONE;
}

static int dstring_insert(OSK_object* self, OSK_value* key, OSK_value* value) {
  auto* d = static_cast<OSK_dstring*>(self);
  int32_t i;
  // A position past the end would leave a hole: refused like the other
  // index operations do.
  if (int code = osk_index_check(key, static_cast<int64_t>(d->length) + 1, &i)) return code;
  char one;
  const char* bytes;
  int32_t n;
  operand_bytes(value, &one, &bytes, &n);
  // Inserting a dstring into itself reads from the block that moves.
  char* copy = nullptr;
  if (bytes >= d->buffer && bytes < d->buffer + d->capacity) {
    copy = static_cast<char*>(osk_alloc(self->vm, static_cast<size_t>(n) + 1));
    if (!copy) return XMEMORY;
    memcpy(copy, bytes, static_cast<size_t>(n));
    bytes = copy;
  }
  if (!fit(d, static_cast<int64_t>(i) + d->length + n + 1)) {
    osk_free(self->vm, copy);
    return XMEMORY;
  }
  memmove(d->buffer + i + n, d->buffer + i, static_cast<size_t>(d->length - i + 1));
  memcpy(d->buffer + i, bytes, static_cast<size_t>(n));
  d->length += n;
  osk_free(self->vm, copy);
  return XNONE;
}

static int dstring_delete(OSK_object* self, OSK_value* key, OSK_value* countv) {
  auto* d = static_cast<OSK_dstring*>(self);
  int32_t start = 0, count = d->length;
  if (key) {
    if (int code = osk_delete_range_check(key, countv, d->length, &start, &count)) return code;
  }
  memmove(d->buffer + start, d->buffer + start + count, static_cast<size_t>(d->length - start - count + 1));
  d->length -= count;
  memset(d->buffer + d->length, 0, static_cast<size_t>(count));
  int32_t cap = capacity_for(d->capacity, static_cast<int64_t>(d->length) + 1);
  if (cap > 0 && cap != d->capacity) {
    char* b = static_cast<char*>(osk_realloc(self->vm, d->buffer, static_cast<size_t>(cap)));
    if (b) {
      // A short block can come out larger (the rule's minimum).
      if (cap > d->capacity) memset(b + d->capacity, 0, static_cast<size_t>(cap - d->capacity));
      d->buffer = b;
      d->capacity = cap;
    }
  }
  return XNONE;
}

static int dstring_length(OSK_object* self, OSK_value*, OSK_value* result) {
  *result = osk_int(static_cast<OSK_dstring*>(self)->length);
  return XNONE;
}

static int dstring_add(OSK_object* self, OSK_value* other, OSK_value* result) {
  auto* d = static_cast<OSK_dstring*>(self);
  char one;
  const char* b;
  int32_t n;
  operand_bytes(other, &one, &b, &n);
  int64_t total = static_cast<int64_t>(d->length) + n;
  if (total >= INT32_MAX) return XMEMORY;
  char* buf = static_cast<char*>(osk_alloc(self->vm, static_cast<size_t>(total) + 1));
  if (!buf) return XMEMORY;
  memcpy(buf, d->buffer, static_cast<size_t>(d->length));
  memcpy(buf + d->length, b, static_cast<size_t>(n));
  buf[total] = 0;
  auto* r = static_cast<OSK_dstring*>(osk_object_alloc(self->vm, sizeof(OSK_dstring), CDSTRING));
  if (!r) {
    osk_free(self->vm, buf);
    return XCONSTRUCTOR;
  }
  r->buffer = buf;
  r->length = static_cast<int32_t>(total);
  r->capacity = static_cast<int32_t>(total) + 1;
  *result = osk_objref(r);
  return XNONE;
}

static int dstring_ipadd(OSK_object* self, OSK_value* other, OSK_value* result) {
  auto* d = static_cast<OSK_dstring*>(self);
  char one;
  const char* b;
  int32_t n;
  operand_bytes(other, &one, &b, &n);
  // Appending a dstring to itself: its length is read before the block moves.
  bool self_append = b == d->buffer;
  if (!fit(d, static_cast<int64_t>(d->length) + n + 1)) return XMEMORY;
  if (self_append) b = d->buffer;
  memmove(d->buffer + d->length, b, static_cast<size_t>(n));
  d->length += n;
  d->buffer[d->length] = 0;
  osk_object_retain(self);
  *result = osk_objref(self);
  return XNONE;
}

static int cast_from_dstring(OSK_vm* vm, OSK_value* v, OSK_value* result, int target) {
  auto* d = static_cast<OSK_dstring*>(v->object);
  if (target == CSTRING) {
    OSK_string* s = osk_string_new_len(vm, d->buffer, d->length);
    if (!s) return XMEMORY;
    *result = osk_strval(s);
    return XNONE;
  }
  return osk_text_cast(vm, d->buffer, d->length, result, target);
}

static int cast_to_dstring(OSK_vm* vm, OSK_value* v, OSK_value* result, int) {
  char buf[64];
  const char* text = nullptr;
  size_t room = v->type == OSK_TINTEGER ? 24 : sizeof buf;
  if (int code = osk_simple_text(vm, v, buf, room, &text)) return code;
  OSK_dstring* d = osk_dstring_new_text(vm, text);
  if (!d) return XCONSTRUCTOR;
  *result = osk_objref(d);
  return XNONE;
}

void osk_dstring_register(OSK_vm* vm) {
  OSK_classdef* c = osk_register_class(vm, CDSTRING, "dstring", COBJECT, dstring_construct, dstring_destruct, nullptr);
  osk_set_metamethod(c, MM::GETINDEX, osk_text_getindex);
  osk_set_metamethod(c, MM::SETINDEX, dstring_setindex);
  osk_set_metamethod(c, MM::COPY, dstring_copy);
  osk_set_metamethod(c, MM::INSERT, dstring_insert);
  osk_set_metamethod(c, MM::DELETE, dstring_delete);
  osk_set_metamethod(c, MM::LENGTH, dstring_length);
  osk_set_metamethod(c, MM::COMPARE, osk_text_compare);
  osk_set_metamethod(c, MM::EQ, osk_text_eq);
  osk_set_metamethod(c, MM::ADD, dstring_add);
  osk_set_metamethod(c, MM::IPADD, dstring_ipadd);
  for (int t : {(int)CDSTRING, (int)CSTRING, (int)OSK_TREAL, (int)OSK_TINTEGER, (int)OSK_TBOOLEAN}) {
    osk_set_cast(vm, CDSTRING, t, cast_from_dstring);
  }
  for (int s : {(int)OSK_TNIL, (int)OSK_TREAL, (int)OSK_TINTEGER, (int)OSK_TBOOLEAN, (int)OSK_TTYPEID}) {
    osk_set_cast(vm, s, CDSTRING, cast_to_dstring);
  }
}
