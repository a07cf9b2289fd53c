// Pooled strings: equal texts are one object, so string equality and string
// keys compare by address. The pool indexes strings in a table that doubles
// as it fills, keyed by the script-visible string_hash (first 32 bytes only)
// mixed with the length and the bytes past the 32nd. Up to 101 strings whose
// last reference went away wait on the idle list to be revived.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes.h"
#include "osk.h"
#include "state.h"

static constexpr int32_t kInitialPool = 256;
static constexpr uint32_t kHashSeed = 0x4E67C6A7u;

// string_hash covers only the first 32 bytes, so the hash of a text that
// starts with a known string goes on from that string's hash over the rest:
// `done` is how many bytes h has taken in already.
static inline uint32_t string_hash_more(uint32_t h, int32_t done, const char* p, int32_t n) {
  int32_t m = 32 - done;
  if (n < m) m = n;
  for (int32_t i = 0; i < m; i++) {
    int32_t c = static_cast<signed char>(p[i]);
    h ^= (h << 5) + (h >> 2) + static_cast<uint32_t>(c);
  }
  return h;
}

uint32_t osk_string_hash(const char* bytes, int length) { return string_hash_more(kHashSeed, 0, bytes, length); }

static inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

static inline uint64_t load64(const char* p) {
  uint64_t k;
  memcpy(&k, p, 8);
  return k;
}

static inline uint64_t fmix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

static inline uint64_t mix_word(uint64_t h, uint64_t k) {
  h ^= rotl64(k * 0x87c37b91114253d5ull, 31) * 0x4cf5ad432745937full;
  return rotl64(h, 27) * 5 + 0x52dce729;
}

// The pool's key for a text with string_hash shash. Texts of up to 32 bytes
// need only the hash and the length, so a concatenation finds its result
// without putting it together first; longer ones also hash their bytes past
// the 32nd, so that texts with a long common start spread.
static uint64_t mix_tail(uint64_t h, const char* bytes, int32_t length) {
  const char* p = bytes + 32;
  size_t n = static_cast<size_t>(length) - 32;
  for (; n > 8; p += 8, n -= 8) h = mix_word(h, load64(p));
  // The last word ends where the text ends, over bytes already taken in
  // when the tail is short: the 32 bytes before it are there to read.
  return mix_word(h, load64(bytes + length - 8));
}

static inline uint64_t pool_key(uint32_t shash, const char* bytes, int32_t length) {
  uint64_t h = (static_cast<uint64_t>(shash) << 32) | static_cast<uint32_t>(length);
  if (length > 32) [[unlikely]]
    h = mix_tail(h, bytes, length);
  return fmix64(h);
}

// Copies without a call for the few bytes that most texts made in loops
// have; the two moves of each size overlap where n is not a power of two.
static inline void copy_bytes(char* dst, const char* src, size_t n) {
  if (n > 16) {
    memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t a = load64(src), b = load64(src + n - 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n) {
    char a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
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

// A small index stays sparse: a text that is not there yet (most of the
// ones a loop makes) then mostly meets an empty bucket, which the processor
// foresees where half-full buckets make it guess. Large pools fill up to one
// string per bucket so that the index stays small beside the strings.
static inline bool index_full(const OSK_vm* vm) {
  int64_t size = static_cast<int64_t>(vm->pool_mask) + 1;
  int shift = size < (int64_t{1} << 14) ? 2 : size < (int64_t{1} << 17) ? 1 : 0;
  return vm->pool_count > (size >> shift);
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

static inline void list_unlink(OSK_object* o) {
  *o->release_prev = o->release_next;
  if (o->release_next) o->release_next->release_prev = o->release_prev;
  o->release_next = nullptr;
  o->release_prev = nullptr;
}

static inline void idle_unlink(OSK_vm* vm, OSK_string* s) {
  if (s == vm->idle_tail) {
    vm->idle_tail = s->release_prev == &vm->idle_head
                        ? nullptr
                        : static_cast<OSK_string*>(reinterpret_cast<OSK_object*>(s->release_prev));
  }
  list_unlink(s);
}

static inline void idle_push(OSK_vm* vm, OSK_string* s) {
  OSK_object** head = &vm->idle_head;
  s->release_next = *head;
  if (*head) (*head)->release_prev = &s->release_next;
  s->release_prev = head;
  *head = s;
  if (!vm->idle_tail) vm->idle_tail = s;
}

// ---------------------------------------------------------------------------
// Memory. A string and its text are one block, except for taken buffers.
// Short texts get blocks in steps of 16 bytes, and evicted ones wait, a few
// per size, for the next string of their size: in a loop that makes
// strings, most die at once and as many are made again. The steps fall
// where the C library's own do (16 bytes, with 8 of them its header), so
// the rounding costs no memory there.

static constexpr int32_t kSpareClasses = 4;
static constexpr int32_t kSpareLimit = 32;
static constexpr int32_t kSpareBelow = 16 * kSpareClasses - 8;  // texts that fit in a class
static_assert(sizeof(OSK_vm::string_spares) / sizeof(OSK_string*) == kSpareClasses);

static inline int32_t spare_class(int32_t length) { return (length + 8) >> 4; }

static OSK_string* block_for(OSK_vm* vm, int32_t length) {
  if (length < kSpareBelow) {
    int32_t c = spare_class(length);
    if (OSK_string* s = vm->string_spares[c]) {
      vm->string_spares[c] = static_cast<OSK_string*>(s->release_next);
      vm->string_spare_count[c]--;
      return s;
    }
    return static_cast<OSK_string*>(osk_alloc(vm, sizeof(OSK_string) + 8 + 16 * static_cast<size_t>(c)));
  }
  return static_cast<OSK_string*>(osk_alloc(vm, sizeof(OSK_string) + static_cast<size_t>(length) + 1));
}

// Gives back a block from block_for, or a string's block and text.
static void block_discard(OSK_vm* vm, OSK_string* s, int32_t length, bool inline_text) {
  if (inline_text && length < kSpareBelow) {
    int32_t c = spare_class(length);
    if (vm->string_spare_count[c] < kSpareLimit) {
      s->release_next = vm->string_spares[c];
      vm->string_spares[c] = s;
      vm->string_spare_count[c]++;
      return;
    }
  } else if (!inline_text && s->data) {
    osk_free(vm, s->data);
  }
  osk_free(vm, s);
}

static void spares_free(OSK_vm* vm) {
  for (int32_t c = 0; c < kSpareClasses; c++) {
    while (OSK_string* s = vm->string_spares[c]) {
      vm->string_spares[c] = static_cast<OSK_string*>(s->release_next);
      osk_free(vm, s);
    }
    vm->string_spare_count[c] = 0;
  }
}

static OSK_classdef* string_class(OSK_vm* vm) {
  OSK_state* S = vm->state;
  return S && S->class_count > CSTRING ? S->classes[CSTRING] : nullptr;
}

// The end of a string that no one can reach any more (evicted, or the pool
// closing): its weak references, its class reference and its memory go.
static void string_free(OSK_string* s) {
  OSK_vm* vm = s->vm;
  if (s->weakrefs) osk_weak_clear(s);
  OSK_classdef* cls = string_class(vm);
  block_discard(vm, s, s->length, s->data == inline_data(s));
  if (cls) osk_object_release(cls);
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

// A new string over `data` (its text already in place) enters the pool.
static inline OSK_string* enter(OSK_vm* vm, OSK_string* s, char* data, int32_t length, uint32_t shash, uint64_t key) {
  memset(static_cast<void*>(s), 0, sizeof(OSK_string));
  s->vm = vm;
  s->refcount = 1;
  s->classid = CSTRING;
  if (OSK_classdef* cls = string_class(vm)) osk_object_retain(cls);
  s->data = data;
  s->length = length;
  s->string_hash = shash;
  s->pool_hash = key;
  if (vm->pool) {
    if (index_full(vm)) index_grow(vm);
    index_link(vm, s);
  }
  return s;
}

static OSK_string* make(OSK_vm* vm, const char* bytes, int length, char* take) {
  if (length < 0) return nullptr;
  uint32_t shash = osk_string_hash(bytes, length);
  uint64_t key = pool_key(shash, bytes, length);
  OSK_string* found = vm->pool ? index_find(vm, key, bytes, length) : nullptr;
  if (found) {
    if (take) osk_free(vm, take);
    return revive(vm, found);
  }
  if (take) {
    auto* s = static_cast<OSK_string*>(osk_alloc(vm, sizeof(OSK_string)));
    if (!s) return nullptr;
    return enter(vm, s, take, length, shash, key);
  }
  OSK_string* s = block_for(vm, length);
  if (!s) return nullptr;
  char* data = inline_data(s);
  copy_bytes(data, bytes, static_cast<size_t>(length));
  data[length] = 0;
  return enter(vm, s, data, length, shash, key);
}

// a's text followed by b's, made in the block it will live in; null when
// there is no memory for it.
static OSK_string* concat(OSK_vm* vm, OSK_string* a, const char* b, int32_t blen) {
  int32_t alen = a->length, length = alen + blen;
  uint32_t shash = string_hash_more(a->string_hash, alen, b, blen);
  uint64_t key = 0;
  if (length <= 32 && vm->pool) {
    key = pool_key(shash, nullptr, length);
    for (OSK_string* s = vm->pool[key & static_cast<uint64_t>(vm->pool_mask)]; s; s = s->bucket_next) {
      if (s->pool_hash == key && s->length == length && memcmp(s->data, a->data, static_cast<size_t>(alen)) == 0 &&
          memcmp(s->data + alen, b, static_cast<size_t>(blen)) == 0) {
        return revive(vm, s);
      }
    }
  }
  OSK_string* s = block_for(vm, length);
  if (!s) return nullptr;
  char* data = inline_data(s);
  copy_bytes(data, a->data, static_cast<size_t>(alen));
  copy_bytes(data + alen, b, static_cast<size_t>(blen));
  data[length] = 0;
  if (length > 32 || !vm->pool) {
    key = pool_key(shash, data, length);
    OSK_string* found = vm->pool ? index_find(vm, key, data, length) : nullptr;
    if (found) {
      block_discard(vm, s, length, true);
      return revive(vm, found);
    }
  }
  return enter(vm, s, data, length, shash, key);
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
  int32_t length = static_cast<int32_t>(n);
  return index_find(vm, pool_key(osk_string_hash(text, length), text, length), text, length);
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
  if (s->release_prev) list_unlink(s);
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

// The bytes of a string or dstring object; false for other classes.
static bool object_bytes(OSK_object* o, const char** bytes, int32_t* length) {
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

bool osk_text_bytes(const OSK_value* v, const char** bytes, int32_t* length) {
  if (v->type != OSK_TOBJREF && v->type != OSK_TWEAKREF) return false;
  return object_bytes(v->object, bytes, length);
}

int osk_bytes_compare(const char* a, int32_t alen, const char* b, int32_t blen) {
  if (blen < alen) return 1;
  if (alen < blen) return -1;
  int c = memcmp(a, b, static_cast<size_t>(alen));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int osk_bytes_of_numbers(OSK_vm* vm, const OSK_value* init, int count, char** out) {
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
  *out = buf;
  return XNONE;
}

static int string_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  if (count <= 0) {
    OSK_string* s = osk_string_new_len(vm, "", 0);
    if (!s) return XCONSTRUCTOR;
    *result = osk_strval(s);
    return XNONE;
  }
  char* buf;
  if (int code = osk_bytes_of_numbers(vm, init, count, &buf)) return code;
  OSK_string* s = osk_string_take(vm, buf, static_cast<int>(strlen(buf)));
  if (!s) {
    osk_free(vm, buf);
    return XCONSTRUCTOR;
  }
  *result = osk_strval(s);
  return XNONE;
}

int osk_index_check(const OSK_value* key, int64_t end, int32_t* i) {
  if (!osk_value_number(key, i)) return XWRONGTYPE;
  if (*i < 0) return XLOWINDEX;
  if (*i >= end) return XHIGHINDEX;
  return XNONE;
}

// GETINDEX of strings and dstrings: the byte at a position, unsigned.
int osk_text_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  const char* bytes = "";
  int32_t length = 0;
  object_bytes(self, &bytes, &length);
  int32_t i;
  if (int code = osk_index_check(key, length, &i)) return code;
  *result = osk_int(static_cast<unsigned char>(bytes[i]));
  return XNONE;
}

int osk_range_check(int32_t start, int32_t count, int32_t length) {
  if (start < 0) return XLOWINDEX;
  if (start >= length) return XHIGHINDEX;
  if (count <= 0) return XWRONGINDEX;
  if (static_cast<int64_t>(start) + count > length) return XHIGHINDEX;
  return XNONE;
}

int osk_delete_range_check(const OSK_value* key, const OSK_value* count, int32_t length, int32_t* start, int32_t* n) {
  if (!osk_value_number(key, start)) return XWRONGTYPE;
  *n = 1;
  if (count && !osk_value_number(count, n)) return XWRONGTYPE;
  if (*start < 0) return XLOWINDEX;
  if (*n < 1) return XWRONGINDEX;
  if (static_cast<int64_t>(*start) + *n > length) return XHIGHINDEX;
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

// COMPARE and EQ of strings and dstrings alike: a text is ordered against
// the other class's texts by its bytes. Equality within a class is identity:
// equal strings are one object, and a dstring is a buffer of its own.
int osk_text_compare(OSK_object* self, OSK_value* other, OSK_value* result) {
  if (other->type != OSK_TOBJREF && other->type != OSK_TWEAKREF) return XWRONGTYPE;
  if (other->object == self) {
    *result = osk_int(0);
    return XNONE;
  }
  const char *a, *b;
  int32_t alen, blen;
  if (!object_bytes(self, &a, &alen) || !osk_text_bytes(other, &b, &blen)) return XNOTIMPLEMENTED;
  *result = osk_int(osk_bytes_compare(a, alen, b, blen));
  return XNONE;
}

int osk_text_eq(OSK_object* self, OSK_value* other, OSK_value* result) {
  if (other->type <= OSK_TTYPEID) {
    *result = osk_bool(false);
    return XNONE;
  }
  if (other->type > OSK_TWEAKREF) return XBADTYPE;
  const char *a, *b;
  int32_t alen, blen;
  if (other->object->classid == self->classid) {
    *result = osk_bool(other->object == self);
  } else if (object_bytes(self, &a, &alen) && object_bytes(other->object, &b, &blen)) {
    *result = osk_bool(osk_bytes_compare(a, alen, b, blen) == 0);
  } else {
    *result = osk_bool(false);
  }
  return XNONE;
}

int osk_string_add(OSK_object* self, OSK_value* other, OSK_value* result) {
  auto* s = static_cast<OSK_string*>(self);
  const char* b;
  int32_t blen;
  if (!osk_text_bytes(other, &b, &blen)) return XNOTIMPLEMENTED;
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
  if (static_cast<int64_t>(s->length) + blen > INT32_MAX - 1) return XMEMORY;
  OSK_string* r = concat(self->vm, s, b, blen);
  if (!r) return XMEMORY;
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

// The decimal digits of u, written so that they end at `end`; answers where
// they begin.
static char* digits_before(char* end, uint64_t u) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (u >= 100) {
    uint64_t r = u % 100;
    u /= 100;
    end -= 2;
    memcpy(end, pairs + 2 * r, 2);
  }
  if (u >= 10) {
    end -= 2;
    memcpy(end, pairs + 2 * u, 2);
  } else {
    *--end = static_cast<char>('0' + u);
  }
  return end;
}

// n as "%d" writes it, or -1 when it does not fit in room.
static int format_whole(char* buf, size_t room, int64_t n) {
  char tmp[24];
  char* end = tmp + sizeof tmp;
  char* p = digits_before(end, n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
  if (n < 0) *--p = '-';
  size_t len = static_cast<size_t>(end - p);
  if (len >= room) return -1;
  copy_bytes(buf, p, len);
  buf[len] = 0;
  return static_cast<int>(len);
}

int osk_format_real(char* buf, size_t room, double d) {
  // Whole numbers below 10^12 print as their digits under "%.12g" too; they
  // are by far the most common reals turned into text (loop counters).
  // Negative zero is not one of them: it prints as -0.
  if (d > -1e12 && d < 1e12) {
    auto n = static_cast<int64_t>(d);
    if (static_cast<double>(n) == d && (n != 0 || !std::signbit(d))) {
      int len = format_whole(buf, room, n);
      if (len >= 0) return len;
    }
  }
  return snprintf(buf, room, "%.12g", d);
}

static int format_integer(char* buf, size_t room, int32_t i) {
  int len = format_whole(buf, room, i);
  return len >= 0 ? len : snprintf(buf, room, "%d", i);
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
      int n = format_integer(buf, room, v->integer);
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
  int n;
  if (v->type == OSK_TREAL || v->type == OSK_TINTEGER) {
    size_t room = v->type == OSK_TINTEGER ? 24 : sizeof buf;
    n = v->type == OSK_TREAL ? osk_format_real(buf, room, v->real) : format_integer(buf, room, v->integer);
    if (n < 0 || static_cast<size_t>(n) >= room) return XOVERFLOW;
    text = buf;
  } else {
    if (int code = osk_simple_text(vm, v, buf, sizeof buf, &text)) return code;
    n = static_cast<int>(strlen(text));
  }
  OSK_string* s = osk_string_new_len(vm, text, n);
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
  osk_set_metamethod(c, MM::GETINDEX, osk_text_getindex);
  osk_set_metamethod(c, MM::COPY, string_copy);
  osk_set_metamethod(c, MM::LENGTH, string_length);
  osk_set_metamethod(c, MM::COMPARE, osk_text_compare);
  osk_set_metamethod(c, MM::EQ, osk_text_eq);
  osk_set_metamethod(c, MM::ADD, osk_string_add);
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
  spares_free(vm);
  osk_free(vm, vm->pool);
  vm->pool = nullptr;
  vm->pool_mask = 0;
  vm->pool_count = 0;
}
