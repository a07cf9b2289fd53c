// Pooled strings: equal texts are one object, so string equality and string
// keys compare by address. The pool indexes strings by a hash of their whole
// content in a table that doubles as it fills; the script-visible
// string_hash (first 32 bytes only) is kept beside it. Up to 101 strings
// whose last reference went away wait on the idle list to be revived.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes.h"
#include "osk.h"

static constexpr int32_t kInitialPool = 256;

uint32_t osk_string_hash(const char* bytes, int length) {
  uint32_t h = 0x4E67C6A7u;
  int n = length < 32 ? length : 32;
  for (int i = 0; i < n; i++) {
    int32_t c = static_cast<signed char>(bytes[i]);
    h ^= (h << 5) + (h >> 2) + static_cast<uint32_t>(c);
  }
  return h;
}

static inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

static uint64_t content_hash(const char* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xff51afd7ed558ccdull);
  while (n >= 8) {
    uint64_t k;
    memcpy(&k, p, 8);
    h ^= rotl64(k * 0x87c37b91114253d5ull, 31) * 0x4cf5ad432745937full;
    h = rotl64(h, 27) * 5 + 0x52dce729;
    p += 8;
    n -= 8;
  }
  // The tail goes in by shifts: a copy of a few bytes into k followed by a
  // word load of k would stall on the partial stores.
  uint64_t k = 0;
  for (size_t i = 0; i < n; i++) k |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  h ^= rotl64(k * 0x87c37b91114253d5ull, 31) * 0x4cf5ad432745937full;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

static inline char* inline_data(OSK_string* s) { return reinterpret_cast<char*>(s + 1); }

// ---------------------------------------------------------------------------
// Pool index

static void index_link(OSK_vm* vm, OSK_string* s) {
  OSK_string** bucket = &vm->pool[s->pool_hash & static_cast<uint64_t>(vm->pool_mask)];
  s->bucket_prev = nullptr;
  s->bucket_next = *bucket;
  if (*bucket) (*bucket)->bucket_prev = s;
  *bucket = s;
  vm->pool_count++;
}

static void index_unlink(OSK_vm* vm, OSK_string* s) {
  if (s->bucket_prev) {
    s->bucket_prev->bucket_next = s->bucket_next;
  } else {
    vm->pool[s->pool_hash & static_cast<uint64_t>(vm->pool_mask)] = s->bucket_next;
  }
  if (s->bucket_next) s->bucket_next->bucket_prev = s->bucket_prev;
  s->bucket_next = s->bucket_prev = nullptr;
  vm->pool_count--;
}

// Doubles the index; a failure only leaves the chains longer.
static void index_grow(OSK_vm* vm) {
  int64_t size = static_cast<int64_t>(vm->pool_mask) + 1;
  if (size >= (int64_t{1} << 30)) return;
  auto* buckets = static_cast<OSK_string**>(osk_alloc(vm, sizeof(OSK_string*) * static_cast<size_t>(size * 2)));
  if (!buckets) return;
  memset(buckets, 0, sizeof(OSK_string*) * static_cast<size_t>(size * 2));
  OSK_string** old = vm->pool;
  int32_t count = vm->pool_count;
  vm->pool = buckets;
  vm->pool_mask = static_cast<int32_t>(size * 2 - 1);
  vm->pool_count = 0;
  for (int64_t i = 0; i < size; i++) {
    OSK_string* s = old[i];
    while (s) {
      OSK_string* next = s->bucket_next;
      index_link(vm, s);
      s = next;
    }
  }
  vm->pool_count = count;
  osk_free(vm, old);
}

static OSK_string* index_find(OSK_vm* vm, uint64_t h, const char* bytes, int length) {
  for (OSK_string* s = vm->pool[h & static_cast<uint64_t>(vm->pool_mask)]; s; s = s->bucket_next) {
    if (s->pool_hash == h && s->length == length && memcmp(s->data, bytes, static_cast<size_t>(length)) == 0) return s;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Idle list: a release list headed in the VM. The release_prev of a string
// points at the previous string's release_next, which is the first field
// of the object and so its address.

static void idle_unlink(OSK_vm* vm, OSK_string* s) {
  if (s == vm->idle_tail) {
    vm->idle_tail = s->release_prev == &vm->idle_head
                        ? nullptr
                        : static_cast<OSK_string*>(reinterpret_cast<OSK_object*>(s->release_prev));
  }
  osk_release_unlink(s);
}

static void idle_push(OSK_vm* vm, OSK_string* s) {
  osk_release_link(&vm->idle_head, s);
  if (!vm->idle_tail) vm->idle_tail = s;
}

static void string_free(OSK_string* s) {
  if (s->data && s->data != inline_data(s)) osk_free(s->vm, s->data);
  s->data = nullptr;
  osk_object_free(s);
}

// ---------------------------------------------------------------------------
// Making strings

static OSK_string* revive(OSK_vm* vm, OSK_string* s) {
  if (s->refcount == 0) {
    idle_unlink(vm, s);
    vm->idle_count--;
  }
  s->refcount++;
  return s;
}

static OSK_string* make(OSK_vm* vm, const char* bytes, int length, char* take) {
  if (length < 0) return nullptr;
  uint64_t h = content_hash(bytes, static_cast<size_t>(length));
  OSK_string* found = vm->pool ? index_find(vm, h, bytes, length) : nullptr;
  if (found) {
    if (take) osk_free(vm, take);
    return revive(vm, found);
  }
  size_t size = sizeof(OSK_string) + (take ? 0 : static_cast<size_t>(length) + 1);
  auto* s = static_cast<OSK_string*>(osk_alloc(vm, size));
  if (!s) return nullptr;
  memset(static_cast<void*>(s), 0, sizeof(OSK_string));
  s->vm = vm;
  s->refcount = 1;
  s->classid = CSTRING;
  OSK_state* S = vm->state;
  if (S && S->class_count > CSTRING && S->classes[CSTRING]) osk_object_retain(S->classes[CSTRING]);
  if (take) {
    s->data = take;
  } else {
    s->data = inline_data(s);
    memcpy(s->data, bytes, static_cast<size_t>(length));
    s->data[length] = 0;
  }
  s->length = length;
  s->string_hash = osk_string_hash(bytes, length);
  s->pool_hash = h;
  if (vm->pool) {
    if (vm->pool_count > vm->pool_mask) index_grow(vm);
    index_link(vm, s);
  }
  return s;
}

OSK_string* osk_string_new_len(OSK_vm* vm, const char* bytes, int length) { return make(vm, bytes, length, nullptr); }

OSK_string* osk_string_new(OSK_vm* vm, const char* text) {
  size_t n = strlen(text);
  if (n > INT32_MAX) return nullptr;
  return make(vm, text, static_cast<int>(n), nullptr);
}

OSK_string* osk_string_take(OSK_vm* vm, char* buffer, int length) { return make(vm, buffer, length, buffer); }

OSK_string* osk_string_find(OSK_vm* vm, const char* text) {
  if (!vm->pool) return nullptr;
  size_t n = strlen(text);
  if (n > INT32_MAX) return nullptr;
  return index_find(vm, content_hash(text, n), text, static_cast<int>(n));
}

// ---------------------------------------------------------------------------
// Class `string`

static int string_destruct(OSK_object* o) {
  auto* s = static_cast<OSK_string*>(o);
  OSK_vm* vm = o->vm;
  if (!vm->pool) {
    if (s->data && s->data != inline_data(s)) osk_free(vm, s->data);
    s->data = nullptr;
    return XNONE;
  }
  // An idle string must not be reachable through old weak references.
  if (s->weakrefs) osk_weak_clear(s);
  if (s->release_prev) osk_release_unlink(s);
  int32_t before = vm->idle_count;
  idle_push(vm, s);
  if (before <= vm->idle_limit) {
    vm->idle_count++;
  } else {
    OSK_string* victim = vm->idle_tail;
    idle_unlink(vm, victim);
    index_unlink(vm, victim);
    string_free(victim);
  }
  return XREFUSE;
}

static bool text_of(const OSK_value* v, const char** bytes, int32_t* length) {
  if (!osk_is_object(v)) return false;
  OSK_object* o = v->object;
  if (o->classid == CSTRING) {
    auto* s = static_cast<OSK_string*>(o);
    *bytes = s->data;
    *length = s->length;
    return true;
  }
  if (o->classid == CDSTRING) {
    auto* d = static_cast<OSK_dstring*>(o);
    *bytes = d->buffer ? d->buffer : "";
    *length = d->length;
    return true;
  }
  return false;
}

int osk_bytes_compare(const char* a, int32_t alen, const char* b, int32_t blen) {
  if (blen < alen) return 1;
  if (alen < blen) return -1;
  int c = memcmp(a, b, static_cast<size_t>(alen));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

static int string_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  if (count <= 0) {
    OSK_string* s = osk_string_new_len(vm, "", 0);
    if (!s) return XCONSTRUCTOR;
    *result = osk_strval(s);
    return XNONE;
  }
  char* buf = static_cast<char*>(osk_alloc(vm, static_cast<size_t>(count) + 1));
  if (!buf) return XMEMORY;
  for (int i = 0; i < count; i++) {
    int32_t n;
    if (!osk_value_number(&init[i], &n) || n < 0) {
      osk_free(vm, buf);
      return XARGUMENTS;
    }
    buf[i] = static_cast<char>(n & 0xff);
  }
  buf[count] = 0;
  OSK_string* s = osk_string_take(vm, buf, static_cast<int>(strlen(buf)));
  if (!s) {
    osk_free(vm, buf);
    return XCONSTRUCTOR;
  }
  *result = osk_strval(s);
  return XNONE;
}

static int string_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* s = static_cast<OSK_string*>(self);
  int32_t i;
  if (!osk_value_number(key, &i)) return XWRONGTYPE;
  if (i < 0) return XLOWINDEX;
  if (i >= s->length) return XHIGHINDEX;
  *result = osk_int(static_cast<unsigned char>(s->data[i]));
  return XNONE;
}

int osk_range_check(int32_t start, int32_t count, int32_t length) {
  if (start < 0) return XLOWINDEX;
  if (start >= length) return XHIGHINDEX;
  if (count <= 0) return XWRONGINDEX;
  if (static_cast<int64_t>(start) + count > length) return XHIGHINDEX;
  return XNONE;
}

static int string_copy(OSK_object* self, OSK_value* startv, OSK_value* result) {
  auto* s = static_cast<OSK_string*>(self);
  int32_t start = osk_value_to_int(startv);
  int32_t count = osk_value_to_int(result);
  if (int code = osk_range_check(start, count, s->length)) return code;
  OSK_string* r = osk_string_new_len(self->vm, s->data + start, count);
  if (!r) return XCONSTRUCTOR;
  *result = osk_strval(r);
  return XNONE;
}

static int string_length(OSK_object* self, OSK_value*, OSK_value* result) {
  *result = osk_int(static_cast<OSK_string*>(self)->length);
  return XNONE;
}

static int string_compare(OSK_object* self, OSK_value* other, OSK_value* result) {
  auto* s = static_cast<OSK_string*>(self);
  if (other->type != OSK_TOBJREF && other->type != OSK_TWEAKREF) return XWRONGTYPE;
  if (other->object == self) {
    *result = osk_int(0);
    return XNONE;
  }
  const char* b;
  int32_t blen;
  if (!text_of(other, &b, &blen)) return XNOTIMPLEMENTED;
  *result = osk_int(osk_bytes_compare(s->data, s->length, b, blen));
  return XNONE;
}

static int string_eq(OSK_object* self, OSK_value* other, OSK_value* result) {
  auto* s = static_cast<OSK_string*>(self);
  if (other->type <= OSK_TTYPEID) {
    *result = osk_bool(false);
    return XNONE;
  }
  if (other->type > OSK_TWEAKREF) return XBADTYPE;
  OSK_object* o = other->object;
  if (o->classid == CSTRING) {
    *result = osk_bool(o == self);
  } else if (o->classid == CDSTRING) {
    auto* d = static_cast<OSK_dstring*>(o);
    *result = osk_bool(osk_bytes_compare(s->data, s->length, d->buffer ? d->buffer : "", d->length) == 0);
  } else {
    *result = osk_bool(false);
  }
  return XNONE;
}

static int string_add(OSK_object* self, OSK_value* other, OSK_value* result) {
  auto* s = static_cast<OSK_string*>(self);
  const char* b;
  int32_t blen;
  if (!text_of(other, &b, &blen)) return XNOTIMPLEMENTED;
  if (other->object->classid == CSTRING && s->length == 0) {
    osk_object_retain(other->object);
    *result = osk_objref(other->object);
    return XNONE;
  }
  if (blen == 0) {
    osk_object_retain(self);
    *result = osk_objref(self);
    return XNONE;
  }
  int64_t n = static_cast<int64_t>(s->length) + blen;
  if (n > INT32_MAX - 1) return XMEMORY;
  if (n < 256) {
    // Short results are put together on the stack: a string that exists
    // already costs no allocation, a new one a single block.
    char small[256];
    memcpy(small, s->data, static_cast<size_t>(s->length));
    memcpy(small + s->length, b, static_cast<size_t>(blen));
    OSK_string* r = osk_string_new_len(self->vm, small, static_cast<int>(n));
    if (!r) return XCONSTRUCTOR;
    *result = osk_strval(r);
    return XNONE;
  }
  char* buf = static_cast<char*>(osk_alloc(self->vm, static_cast<size_t>(n) + 1));
  if (!buf) return XMEMORY;
  memcpy(buf, s->data, static_cast<size_t>(s->length));
  memcpy(buf + s->length, b, static_cast<size_t>(blen));
  buf[n] = 0;
  OSK_string* r = osk_string_take(self->vm, buf, static_cast<int>(n));
  if (!r) {
    osk_free(self->vm, buf);
    return XCONSTRUCTOR;
  }
  *result = osk_strval(r);
  return XNONE;
}

// ---------------------------------------------------------------------------
// Casts

bool osk_text_to_boolean(const char* t, int32_t length) {
  auto starts = [&](const char* p, int32_t n) { return length >= n && memcmp(t, p, static_cast<size_t>(n)) == 0; };
  return starts("true", 4) || starts("yes", 3) || starts("1", 1) || starts("on", 2);
}

int osk_text_cast(OSK_vm* vm, const char* text, int32_t length, OSK_value* result, int target) {
  switch (target) {
    case OSK_TREAL: *result = osk_real(strtod(text, nullptr)); return XNONE;
    case OSK_TINTEGER: {
      long l = strtol(text, nullptr, 10);
      *result = osk_int(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(l))));
      return XNONE;
    }
    case OSK_TBOOLEAN: *result = osk_bool(osk_text_to_boolean(text, length)); return XNONE;
    case CSTRING: {
      OSK_string* s = osk_string_new_len(vm, text, length);
      if (!s) return XMEMORY;
      *result = osk_strval(s);
      return XNONE;
    }
    case CDSTRING: {
      OSK_dstring* d = osk_dstring_new(vm, text, length);
      if (!d) return XCONSTRUCTOR;
      *result = osk_objref(d);
      return XNONE;
    }
    default: return XNOTIMPLEMENTED;
  }
}

static int cast_from_string(OSK_vm* vm, OSK_value* v, OSK_value* result, int target) {
  auto* s = static_cast<OSK_string*>(v->object);
  if (target == CSTRING) {
    osk_object_retain(s);
    *result = osk_objref(s);
    return XNONE;
  }
  return osk_text_cast(vm, s->data, s->length, result, target);
}

int osk_format_real(char* buf, size_t room, double d) {
  // Whole numbers below 10^12 print as their digits under "%.12g" too; they
  // are by far the most common reals turned into text (loop counters).
  if (d == std::floor(d) && d > -1e12 && d < 1e12 && !(d == 0.0 && std::signbit(d))) {
    char digits[16];
    int64_t n = static_cast<int64_t>(d);
    uint64_t u = n < 0 ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    size_t len = static_cast<size_t>(k) + (n < 0 ? 1 : 0);
    if (len >= room) return snprintf(buf, room, "%.12g", d);
    size_t o = 0;
    if (n < 0) buf[o++] = '-';
    while (k > 0) buf[o++] = digits[--k];
    buf[o] = 0;
    return static_cast<int>(o);
  }
  return snprintf(buf, room, "%.12g", d);
}

// The text of a simple value as the casts to string and dstring give it.
int osk_simple_text(OSK_vm* vm, const OSK_value* v, char* buf, size_t room, const char** text) {
  switch (v->type) {
    case OSK_TNIL: *text = "nil"; return XNONE;
    case OSK_TREAL: {
      int n = osk_format_real(buf, room, v->real);
      if (n < 0 || static_cast<size_t>(n) >= room) return XOVERFLOW;
      *text = buf;
      return XNONE;
    }
    case OSK_TINTEGER: {
      int n = snprintf(buf, room, "%d", v->integer);
      if (n < 0 || static_cast<size_t>(n) >= room) return XOVERFLOW;
      *text = buf;
      return XNONE;
    }
    case OSK_TBOOLEAN: *text = v->integer ? "true" : "false"; return XNONE;
    case OSK_TTYPEID: *text = osk_typename(vm, v->integer); return XNONE;
    default: return XNOTIMPLEMENTED;
  }
}

static int cast_to_string(OSK_vm* vm, OSK_value* v, OSK_value* result, int) {
  char buf[64];
  const char* text = nullptr;
  size_t room = v->type == OSK_TINTEGER ? 24 : sizeof buf;
  if (int code = osk_simple_text(vm, v, buf, room, &text)) return code;
  OSK_string* s = osk_string_new(vm, text);
  if (!s) return XCONSTRUCTOR;
  *result = osk_strval(s);
  return XNONE;
}

// ---------------------------------------------------------------------------
// Registration and shut-down

void osk_string_register(OSK_vm* vm) {
  OSK_state* S = vm->state;
  vm->pool = static_cast<OSK_string**>(osk_alloc(vm, sizeof(OSK_string*) * kInitialPool));
  if (!vm->pool) osk_log_system(S, "Could not initialize string pool!");
  memset(vm->pool, 0, sizeof(OSK_string*) * kInitialPool);
  vm->pool_mask = kInitialPool - 1;
  vm->pool_count = 0;
  vm->idle_limit = 100;

  OSK_classdef* c = osk_register_class(vm, CSTRING, "string", COBJECT, string_construct, string_destruct, nullptr);
  osk_set_metamethod(c, MM::GETINDEX, string_getindex);
  osk_set_metamethod(c, MM::COPY, string_copy);
  osk_set_metamethod(c, MM::LENGTH, string_length);
  osk_set_metamethod(c, MM::COMPARE, string_compare);
  osk_set_metamethod(c, MM::EQ, string_eq);
  osk_set_metamethod(c, MM::ADD, string_add);
  for (int t : {(int)CSTRING, (int)OSK_TREAL, (int)OSK_TINTEGER, (int)OSK_TBOOLEAN, (int)CDSTRING}) {
    osk_set_cast(vm, CSTRING, t, cast_from_string);
  }
  for (int s : {(int)OSK_TNIL, (int)OSK_TREAL, (int)OSK_TINTEGER, (int)OSK_TBOOLEAN, (int)OSK_TTYPEID}) {
    osk_set_cast(vm, s, CSTRING, cast_to_string);
  }
}

void osk_string_pool_close(OSK_vm* vm) {
  if (!vm->pool) return;
  while (vm->idle_head) {
    auto* s = static_cast<OSK_string*>(vm->idle_head);
    idle_unlink(vm, s);
    vm->idle_count--;
    index_unlink(vm, s);
    string_free(s);
  }
  int64_t size = static_cast<int64_t>(vm->pool_mask) + 1;
  for (int64_t i = 0; i < size; i++) {
    OSK_string* s = vm->pool[i];
    while (s) {
      OSK_string* next = s->bucket_next;
      s->bucket_next = s->bucket_prev = nullptr;
      s = next;
    }
  }
  osk_free(vm, vm->pool);
  vm->pool = nullptr;
  vm->pool_mask = 0;
  vm->pool_count = 0;
}
