// Tables: keys of any value type mapped to values. Scripts walk a table by
// position in the order of the key hashes (later keys first within a hash
// group). That order is materialised only when a walk asks for it; lookups go
// through an open-addressing index beside the dense entry block, so they cost
// O(1) on average and inserting n keys costs O(n).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "classes.h"

// kStep is passed as both growth arguments of osk_grow_capacity by fit, shrink_after_delete and
// delete_all, so growth and shrinking follow one rule.
static constexpr int32_t kStep = 4;
static constexpr int32_t kScanLimit = 8;  // tables with at most this capacity are scanned

// ---------------------------------------------------------------------------
// Hashes

static uint32_t mix32(uint32_t h) {
  // Alternating xor-shifts and odd multiplications spread every input bit over the whole word.
  // This matters because index slots are picked by masking off the low bits.
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

uint32_t osk_key_hash(const OSK_value* key) {
  switch (key->type) {
    // Every nil key gets the same fixed hash, so all nils fall into one hash group.
    case OSK_TNIL: return 0x4E67C6A7u;
    case OSK_TREAL: {
      double d = key->real == 0.0 ? 0.0 : key->real;  // +0 and -0 alike
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      // The high word is scrambled by a multiplication before it is xored with the low word, and
      // then the result is mixed. Equal doubles other than the two zeros have equal bits, so equal
      // keys get equal hashes.
      return mix32(static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32) * 0x9E3779B1u);
    }
    // Integers, booleans and type ids xor their 32 low bits with a constant per kind. Values that
    // differ only above bit 31 therefore collide, and key_match separates them by full value and
    // type.
    case OSK_TINTEGER: return 0x399F1A9Cu ^ static_cast<uint32_t>(key->integer);
    case OSK_TBOOLEAN: return 0x733E3538u ^ static_cast<uint32_t>(key->integer);
    case OSK_TTYPEID: return 0xE67C6A70u ^ static_cast<uint32_t>(key->integer);
    case OSK_TOBJREF:
    case OSK_TWEAKREF: {
      // A string answers the hash already stored in the string object, so nothing is computed per
      // lookup.
      if (key->object->classid == CSTRING) return static_cast<OSK_string*>(key->object)->string_hash;
      auto addr = reinterpret_cast<uint64_t>(key->object);
      // Other objects hash by address, with the high 32 bits folded in. Because find needs equal
      // hashes before it asks COMPARE, two distinct objects reach COMPARE only when their
      // addresses collide.
      uint32_t h = (static_cast<uint32_t>(addr) - 0x1F6D3977u) ^ 0x4E67C6A7u;
      h ^= (h << 5) + (h >> 2) + static_cast<uint32_t>(addr >> 32);
      return h;
    }
    // Any other type hashes to 0.
    default: return 0;
  }
}

// This gives the second hash, stored as lhash, which picks the first index slot. Strings use their
// pool_hash; every other key re-mixes the key hash, as find_simple does when it probes.
static uint32_t lookup_hash(const OSK_value* key, uint32_t kh) {
  if ((key->type == OSK_TOBJREF || key->type == OSK_TWEAKREF) && key->object->classid == CSTRING) {
    return static_cast<uint32_t>(static_cast<OSK_string*>(key->object)->pool_hash);
  }
  return mix32(kh);
}

// ---------------------------------------------------------------------------
// Key equality, between a search key and an entry of the same hash

static bool is_ref(const OSK_value* v) { return v->type == OSK_TOBJREF || v->type == OSK_TWEAKREF; }

// Answers 1 for a match, 0 for none, 2 when only the entry class's COMPARE
// says the keys are equal.
static int key_match(const OSK_value* k, const OSK_value* e) {
  switch (k->type) {
    case OSK_TNIL: return e->type == OSK_TNIL;
    // Reals compare by value, so +0 and -0 match, as the hash in osk_key_hash expects.
    case OSK_TREAL: return e->type == OSK_TREAL && e->real == k->real;
    case OSK_TINTEGER:
    case OSK_TBOOLEAN:
    case OSK_TTYPEID: return e->type == k->type && e->integer == k->integer;
    case OSK_TOBJREF:
    case OSK_TWEAKREF:
      if (!is_ref(e)) return 0;
      // The same object matches exactly, whether each side is a strong or a weak reference.
      if (e->object == k->object) return 1;
      // Strings are equal only by identity, so a different string object never matches and COMPARE
      // is not asked.
      if (k->object->classid == CSTRING) return 0;
      {
        OSK_value res{};
        OSK_value search = *k;
        // COMPARE runs on the entry's object with a copy of the search key. Only a successful call
        // that answers the integer 0 counts as equal. The call may run script code, which is why
        // find checks the layout afterwards.
        if (osk_mm(e->object, MM::COMPARE, &search, &res) == XNONE && res.type == OSK_TINTEGER && res.integer == 0) {
          return 2;
        }
      }
      return 0;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Index

static void index_free(OSK_table* t) {
  // The mask and used count are reset with the pointer, so a null index always means scanning
  // mode.
  osk_free(t->vm, t->index);
  t->index = nullptr;
  t->index_mask = 0;
  t->index_used = 0;
}

// Slots hold -1 for never used, -2 for a removed entry, or else an entry position. Probing is
// linear from the slot that lhash picks.
static void index_put(OSK_table* t, int32_t pos) {
  uint32_t mask = static_cast<uint32_t>(t->index_mask);
  uint32_t i = t->entries[pos].lhash & mask;
  while (t->index[i] >= 0) i = (i + 1) & mask;
  // A reused tombstone does not raise index_used, because it was counted when it was first filled.
  if (t->index[i] == -1) t->index_used++;
  t->index[i] = pos;
}

// Rebuilds the index for the current capacity; without memory the table
// falls back to scanning, which stays correct.
static void index_rebuild(OSK_table* t) {
  // Small tables keep no index at all.
  if (t->capacity <= kScanLimit) {
    index_free(t);
    return;
  }
  int64_t size = 16;
  while (size < static_cast<int64_t>(t->capacity) * 2) size *= 2;
  // Sizes beyond 2^31 would overflow the int32_t mask, so such a table scans instead.
  if (size > (int64_t{1} << 31)) {
    index_free(t);
    return;
  }
  // The array is reallocated only when the size changes or no index exists; otherwise the existing
  // array is just cleared.
  if (size - 1 != t->index_mask || !t->index) {
    auto* idx = static_cast<int32_t*>(osk_realloc(t->vm, t->index, sizeof(int32_t) * static_cast<size_t>(size)));
    if (!idx) {
      index_free(t);
      return;
    }
    t->index = idx;
    t->index_mask = static_cast<int32_t>(size - 1);
  }
  // Filling with 0xff bytes makes every int32_t -1. That marks all slots never used and drops
  // every tombstone.
  memset(t->index, 0xff, sizeof(int32_t) * static_cast<size_t>(t->index_mask + 1));
  t->index_used = 0;
  // Every live entry is put back in position order.
  for (int32_t i = 0; i < t->length; i++) index_put(t, i);
}

// The index slot that holds entry pos.
static uint32_t index_slot_of(OSK_table* t, int32_t pos) {
  uint32_t mask = static_cast<uint32_t>(t->index_mask);
  uint32_t i = t->entries[pos].lhash & mask;
  while (t->index[i] != pos) i = (i + 1) & mask;
  return i;
}

// The layout fields a COMPARE metamethod could change by running other code.
struct Layout {
  // find takes this snapshot before each COMPARE and compares it afterwards; any difference means
  // the positions and index slots it was using may no longer hold.
  OSK_tentry* entries;
  int32_t* index;
  int32_t mask;
  int32_t length;
  bool operator==(const Layout&) const = default;
};

static Layout layout_of(const OSK_table* t) { return {t->entries, t->index, t->index_mask, t->length}; }

// find answers an exact match if one exists. Otherwise it answers the COMPARE-equal entry with the
// highest seq, that is the latest inserted, or -1 when none matches.
static int32_t find(OSK_table* t, const OSK_value* key, uint32_t kh, uint32_t lh) {
restart:
  // A restart drops the candidate, since positions found before the change cannot be trusted.
  int32_t best = -1;
  uint32_t best_seq = 0;
  Layout before = layout_of(t);
  // Answers 1 for an identical key, -1 when COMPARE changed the table (the
  // search starts over), 0 otherwise.
  auto consider = [&](int32_t pos) -> int {
    OSK_tentry* e = &t->entries[pos];
    // Both hashes must agree before any comparison, which limits COMPARE calls to entries with the
    // same hashes.
    if (e->hash != kh || e->lhash != lh) return 0;
    int m = key_match(key, &e->key);
    if (m == 1) {
      best = pos;
      return 1;
    }
    // This test also runs when no COMPARE was called; the layout is then unchanged and the test
    // passes.
    if (!(layout_of(t) == before)) return -1;
    e = &t->entries[pos];
    // Among COMPARE matches the larger seq wins. For example, entries with seq 3 and seq 7 that
    // both compare equal yield the one with seq 7.
    if (m == 2 && (best < 0 || e->seq > best_seq)) {
      best = pos;
      best_seq = e->seq;
    }
    return 0;
  };
  if (!t->index) {
    for (int32_t i = 0; i < t->length; i++) {
      int r = consider(i);
      if (r > 0) return best;
      if (r < 0) goto restart;
    }
    return best;
  }
  uint32_t mask = static_cast<uint32_t>(t->index_mask);
  // The probe ends at a never-used slot (-1). Tombstones (-2) and positions at or beyond length
  // are passed over.
  for (uint32_t i = lh & mask;; i = (i + 1) & mask) {
    int32_t pos = t->index[i];
    if (pos == -1) return best;
    if (pos >= 0 && pos < t->length) {
      int r = consider(pos);
      if (r > 0) return best;
      if (r < 0) goto restart;
    }
  }
}

// String keys, the common case: the pooled string's own hashes and one
// address comparison per candidate.
// A key is often looked up several times in a row (`if (w in t) t[w] += 1`
// is three lookups), so the entry found last is tried first: the same key
// object there is the same key, wherever entries have moved since.
static int32_t find_string(OSK_table* t, const OSK_string* k) {
  const OSK_tentry* e = t->entries;
  // last_found is read as unsigned, so a negative value fails the bound test in one comparison;
  // for example, -1 becomes 4294967295.
  const uint32_t last = static_cast<uint32_t>(t->last_found);
  if (last < static_cast<uint32_t>(t->length) && e[last].key.object == k &&
      (e[last].key.type == OSK_TOBJREF || e[last].key.type == OSK_TWEAKREF)) {
    return static_cast<int32_t>(last);
  }
  uint32_t lh = static_cast<uint32_t>(k->pool_hash);
  // The scanning path returns without updating last_found.
  if (!t->index) {
    for (int32_t i = 0; i < t->length; i++) {
      if (e[i].key.object == k && (e[i].key.type == OSK_TOBJREF || e[i].key.type == OSK_TWEAKREF)) {
        return i;
      }
    }
    return -1;
  }
  uint32_t mask = static_cast<uint32_t>(t->index_mask);
  for (uint32_t i = lh & mask;; i = (i + 1) & mask) {
    int32_t pos = t->index[i];
    if (pos == -1) return -1;
    // The key object alone tells: a pooled string is its text.
    if (pos >= 0 && e[pos].key.object == k && (e[pos].key.type == OSK_TOBJREF || e[pos].key.type == OSK_TWEAKREF)) {
      // Only index hits refresh last_found. A cached position is checked against length and key
      // identity before use, so an outdated value only costs a miss.
      t->last_found = pos;
      return pos;
    }
  }
}

// Keys that are no object (numbers, booleans, type ids, nil): equal only to
// a key of the same kind and value, never through a COMPARE, so the first
// match is the answer (as key_match would have it).
static bool same_simple(const OSK_value* k, const OSK_value* e) {
  if (e->type != k->type) return false;
  if (k->type == OSK_TREAL) return e->real == k->real;
  // nil carries no payload, so any nil equals any nil; the other kinds compare the integer field.
  return k->type == OSK_TNIL || e->integer == k->integer;
}

// (Kept out of lookup, so that the string path stays inline in its callers.)
[[gnu::noinline]] static int32_t find_simple(const OSK_table* t, const OSK_value* key, uint32_t kh) {
  const OSK_tentry* e = t->entries;
  if (!t->index) {
    for (int32_t i = 0; i < t->length; i++) {
      if (e[i].hash == kh && same_simple(key, &e[i].key)) return i;
    }
    return -1;
  }
  uint32_t mask = static_cast<uint32_t>(t->index_mask);
  // For non-string keys, mix32(kh) equals lookup_hash, so the probe starts where store placed the
  // key.
  for (uint32_t i = mix32(kh) & mask;; i = (i + 1) & mask) {
    int32_t pos = t->index[i];
    if (pos == -1) return -1;
    if (pos >= 0 && pos < t->length && e[pos].hash == kh && same_simple(key, &e[pos].key)) return pos;
  }
}

// lookup takes one of three paths. Strings go by identity, kinds numbered up to OSK_TTYPEID go by
// value, and the rest go through find, which may ask COMPARE.
static int32_t lookup(OSK_table* t, const OSK_value* key) {
  if ((key->type == OSK_TOBJREF || key->type == OSK_TWEAKREF) && key->object->classid == CSTRING) {
    return find_string(t, static_cast<const OSK_string*>(key->object));
  }
  if (key->type <= OSK_TTYPEID) return find_simple(t, key, osk_key_hash(key));
  uint32_t kh = osk_key_hash(key);
  return find(t, key, kh, lookup_hash(key, kh));
}

// The pointer stays usable only until the next store, removal or resize, because entries move.
OSK_tentry* osk_table_lookup(OSK_table* t, const OSK_value* key) {
  int32_t pos = lookup(t, key);
  return pos >= 0 ? &t->entries[pos] : nullptr;
}

// ---------------------------------------------------------------------------
// Entry block

static void entries_moved(OSK_tentry* e, int32_t n) {
  // Each key and value is reported to the value layer as now living at a new address.
  for (int32_t i = 0; i < n; i++) {
    osk_value_moved(&e[i].key);
    osk_value_moved(&e[i].value);
  }
}

static bool resize(OSK_table* t, int32_t capacity) {
  if (capacity == t->capacity) return true;
  OSK_vm* vm = t->vm;
  // Zero capacity frees both the block and the index. length is left as is, so this path is only
  // taken when no entries remain.
  if (capacity == 0) {
    osk_free(vm, t->entries);
    t->entries = nullptr;
    t->capacity = 0;
    index_free(t);
    return true;
  }
  OSK_tentry* old = t->entries;
  auto* e = static_cast<OSK_tentry*>(osk_realloc(vm, old, sizeof(OSK_tentry) * static_cast<size_t>(capacity)));
  // On failure the old block and capacity stay unchanged.
  if (!e) return false;
  t->entries = e;
  t->capacity = capacity;
  // Only the first length entries are live, so only they are reported.
  if (e != old) entries_moved(e, t->length);
  // The index is rebuilt even if the block did not move, because the index size follows the
  // capacity.
  index_rebuild(t);
  return true;
}

static bool fit(OSK_table* t, int64_t n) {
  // A negative capacity from osk_grow_capacity counts as failure.
  int32_t cap = osk_grow_capacity(t->capacity, n, kStep, kStep);
  if (cap < 0) return false;
  return resize(t, cap);
}

static bool needs_index_cleanup(OSK_table* t) {
  // This is true when one more filled slot, tombstones included, would pass three quarters of the
  // slots. With 64 slots (mask 63) it triggers at index_used 48, since 49*4 = 196 > 192.
  return t->index && static_cast<int64_t>(t->index_used + 1) * 4 > static_cast<int64_t>(t->index_mask + 1) * 3;
}

OSK_table* osk_table_new(OSK_vm* vm) {
  return static_cast<OSK_table*>(osk_object_alloc(vm, sizeof(OSK_table), CTABLE));
}

// Stores value under key; with insert_only an existing key is refused.
static int store(OSK_table* t, const OSK_value* key, const OSK_value* value, bool insert_only) {
  // An existing key only gets its value replaced; it keeps its position and seq.
  int32_t pos = lookup(t, key);
  if (pos >= 0) {
    if (insert_only) return XWRONGINDEX;
    osk_value_replace(&t->entries[pos].value, value);
    return XNONE;
  }
  // The hashes are computed only on the insert path, which is the only place they are stored.
  uint32_t kh = osk_key_hash(key);
  uint32_t lh = lookup_hash(key, kh);
  if (!fit(t, static_cast<int64_t>(t->length) + 1)) return XMEMORY;
  // resize returns early when the capacity is unchanged, so this check is what clears tombstones
  // from an index that was not rebuilt.
  if (needs_index_cleanup(t)) index_rebuild(t);
  OSK_tentry* e = &t->entries[t->length];
  e->hash = kh;
  e->lhash = lh;
  // seq rises with each insertion; walks and find use it to prefer later keys.
  e->seq = t->next_seq++;
  e->unused = 0;
  osk_value_copy(&e->key, key);
  osk_value_copy(&e->value, value);
  t->length++;
  if (t->index) index_put(t, t->length - 1);
  // The cached walk order is now out of date and is rebuilt by the next walk.
  t->order_valid = 0;
  return XNONE;
}

int osk_table_set(OSK_table* t, OSK_value* key, OSK_value* value) { return store(t, key, value, false); }

// Removes entry pos: the last entry moves into its place. The key and value
// are handed to the caller, who releases them once the table is consistent.
static void take_out(OSK_table* t, int32_t pos, OSK_value* key, OSK_value* value) {
  OSK_tentry* e = &t->entries[pos];
  *key = e->key;
  osk_value_moved(key);
  *value = e->value;
  osk_value_moved(value);
  int32_t last = t->length - 1;
  // The removed entry's slot becomes a tombstone (-2), so probe chains passing through it still
  // reach keys placed later.
  if (t->index) t->index[index_slot_of(t, pos)] = -2;
  if (pos != last) {
    // The last entry's slot is found before the copy, while the index still points at last;
    // afterwards that slot is redirected to pos.
    uint32_t slot = t->index ? index_slot_of(t, last) : 0;
    t->entries[pos] = t->entries[last];
    entries_moved(&t->entries[pos], 1);
    if (t->index) t->index[slot] = pos;
  }
  t->length--;
  t->order_valid = 0;
}

static void shrink_after_delete(OSK_table* t) {
  int32_t cap = osk_grow_capacity(t->capacity, t->length, kStep, kStep);
  // If shrinking fails, the larger block is kept, except that an empty table tries to free
  // everything.
  if (!resize(t, cap) && t->length == 0) resize(t, 0);
}

int osk_table_remove(OSK_table* t, const OSK_value* key) {
  uint32_t kh = osk_key_hash(key);
  // find handles every key kind, but unlike lookup it neither reads nor sets last_found.
  int32_t pos = find(t, key, kh, lookup_hash(key, kh));
  if (pos < 0) return XWRONGINDEX;
  OSK_value k, v;
  take_out(t, pos, &k, &v);
  shrink_after_delete(t);
  // Releases happen only after the table has shrunk, so any destructor they run sees a consistent
  // table.
  osk_value_release(&k);
  osk_value_release(&v);
  return XNONE;
}

static void delete_all(OSK_table* t) {
  int32_t n = t->length;
  OSK_tentry* e = t->entries;
  // Detach first: releasing may run destructors that look at this table.
  t->entries = nullptr;
  t->length = 0;
  int32_t oldcap = t->capacity;
  t->capacity = 0;
  index_free(t);
  t->order_valid = 0;
  for (int32_t i = 0; i < n; i++) {
    // Only types above OSK_TTYPEID hold references that need releasing.
    if (e[i].key.type > OSK_TTYPEID) osk_value_release(&e[i].key);
    if (e[i].value.type > OSK_TTYPEID) osk_value_release(&e[i].value);
  }
  // The growth rule for 0 entries, from the old capacity.
  int32_t cap = osk_grow_capacity(oldcap, 0, kStep, kStep);
  // If a destructor stored into this table meanwhile, the detached block is freed rather than
  // reused.
  if (t->length == 0 && !t->entries) {
    // The old block is resized to the rule's capacity instead of being freed and allocated again.
    auto* ne = static_cast<OSK_tentry*>(osk_realloc(t->vm, e, sizeof(OSK_tentry) * static_cast<size_t>(cap)));
    if (ne) {
      t->entries = ne;
      t->capacity = cap;
      index_rebuild(t);
    } else {
      osk_free(t->vm, e);
    }
  } else {
    osk_free(t->vm, e);
  }
}

// ---------------------------------------------------------------------------
// Walk order

static bool order_build(OSK_table* t) {
  // The order stays cached until a store of a new key, a removal or a clear resets order_valid.
  if (t->order_valid) return true;
  // The order array only grows; it keeps its capacity after removals.
  if (t->order_capacity < t->length) {
    auto* o = static_cast<int32_t*>(osk_realloc(t->vm, t->order, sizeof(int32_t) * static_cast<size_t>(t->length)));
    if (!o) return false;
    t->order = o;
    t->order_capacity = t->length;
  }
  for (int32_t i = 0; i < t->length; i++) t->order[i] = i;
  OSK_tentry* e = t->entries;
  // Entries sort by ascending hash, newest first within a hash. For example, hash 5 (seq 1), hash
  // 3 (seq 2) and hash 5 (seq 4) walk as 3, then 5 with seq 4, then 5 with seq 1.
  std::sort(t->order, t->order + t->length, [e](int32_t a, int32_t b) {
    if (e[a].hash != e[b].hash) return e[a].hash < e[b].hash;
    return e[a].seq > e[b].seq;
  });
  t->order_valid = 1;
  return true;
}

OSK_tentry* osk_table_entry_at(OSK_table* t, int position) {
  // Null means either a position out of range or an order array that could not be allocated.
  if (position < 0 || position >= t->length) return nullptr;
  if (!order_build(t)) return nullptr;
  return &t->entries[t->order[position]];
}

// ---------------------------------------------------------------------------
// Class `table`

static int table_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  OSK_table* t = osk_table_new(vm);
  if (!t) return XMEMORY;
  // Arguments come as key, value pairs, so an odd count is refused before anything is stored.
  if (count % 2) {
    osk_object_free(t);
    return XNEEDEVEN;
  }
  for (int i = 0; i < count; i += 2) {
    // Any failed store is reported as XMEMORY, and the partly built table is released.
    if (store(t, &init[i], &init[i + 1], false)) {
      osk_object_release(t);
      return XMEMORY;
    }
  }
  *result = osk_objref(t);
  return XNONE;
}

static int table_destruct(OSK_object* o) {
  auto* t = static_cast<OSK_table*>(o);
  OSK_tentry* e = t->entries;
  int32_t n = t->length;
  // The entries are detached before release, as in delete_all, so destructors see an empty table.
  t->entries = nullptr;
  t->length = t->capacity = 0;
  for (int32_t i = 0; i < n; i++) {
    if (e[i].key.type > OSK_TTYPEID) osk_value_release(&e[i].key);
    if (e[i].value.type > OSK_TTYPEID) osk_value_release(&e[i].value);
  }
  osk_free(o->vm, e);
  index_free(t);
  osk_free(o->vm, t->order);
  t->order = nullptr;
  return XNONE;
}

static int table_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* t = static_cast<OSK_table*>(self);
  int32_t pos = lookup(t, key);
  if (pos < 0) return XWRONGINDEX;
  osk_value_copy(result, &t->entries[pos].value);
  return XNONE;
}

static int table_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  return store(static_cast<OSK_table*>(self), key, value, false);
}

static int table_insert(OSK_object* self, OSK_value* key, OSK_value* value) {
  return store(static_cast<OSK_table*>(self), key, value, true);
}

static int table_delete(OSK_object* self, OSK_value* key, OSK_value* count) {
  auto* t = static_cast<OSK_table*>(self);
  // Tables refuse a count argument. A call with no key clears the whole table.
  if (count) return XWRONGINDEX;
  if (!key) {
    delete_all(t);
    return XNONE;
  }
  return osk_table_remove(t, key);
}

static int table_length(OSK_object* self, OSK_value*, OSK_value* result) {
  *result = osk_int(static_cast<OSK_table*>(self)->length);
  return XNONE;
}

static int merge(OSK_table* dst, OSK_table* src) {
  // Merging a table into itself would change nothing, so it is skipped.
  if (dst == src) return XNONE;
  // The source is taken in walk order, and its value wins for any key both tables hold. The first
  // failure stops the merge, and entries already stored stay.
  if (!order_build(src)) return XMEMORY;
  for (int32_t i = 0; i < src->length; i++) {
    OSK_tentry* e = &src->entries[src->order[i]];
    if (int code = store(dst, &e->key, &e->value, false)) return code;
  }
  return XNONE;
}

static OSK_table* copy_table(OSK_table* t) {
  OSK_table* r = osk_table_new(t->vm);
  if (!r) return nullptr;
  if (t->length > 0) {
    // The capacity is exactly the length. Positions, seq and next_seq are copied, so the copy
    // walks in the same order and later inserts continue the same seq count.
    r->entries = static_cast<OSK_tentry*>(osk_alloc(t->vm, sizeof(OSK_tentry) * static_cast<size_t>(t->length)));
    if (!r->entries) {
      osk_object_free(r);
      return nullptr;
    }
    r->capacity = t->length;
    for (int32_t i = 0; i < t->length; i++) {
      OSK_tentry* d = &r->entries[i];
      const OSK_tentry* s = &t->entries[i];
      d->hash = s->hash;
      d->lhash = s->lhash;
      d->seq = s->seq;
      d->unused = 0;
      osk_value_copy(&d->key, &s->key);
      osk_value_copy(&d->value, &s->value);
    }
    r->length = t->length;
    r->next_seq = t->next_seq;
    index_rebuild(r);
  }
  return r;
}

static bool is_table(const OSK_value* v) { return is_ref(v) && v->object->classid == CTABLE; }

static int table_add(OSK_object* self, OSK_value* other, OSK_value* result) {
  if (!is_table(other)) return XWRONGTYPE;
  OSK_table* r = copy_table(static_cast<OSK_table*>(self));
  if (!r) return XMEMORY;
  if (int code = merge(r, static_cast<OSK_table*>(other->object))) {
    osk_object_release(r);
    return code;
  }
  *result = osk_objref(r);
  return XNONE;
}

static int table_ipadd(OSK_object* self, OSK_value* other, OSK_value* result) {
  if (!is_table(other)) return XWRONGTYPE;
  if (int code = merge(static_cast<OSK_table*>(self), static_cast<OSK_table*>(other->object))) return code;
  // The result is a further reference to self, so self is retained for it.
  osk_object_retain(self);
  *result = osk_objref(self);
  return XNONE;
}

static int table_clone(OSK_vm*, OSK_value* v, OSK_value* result, int) {
  OSK_table* r = copy_table(static_cast<OSK_table*>(v->object));
  if (!r) return XMEMORY;
  *result = osk_objref(r);
  return XNONE;
}

void osk_table_register(OSK_vm* vm) {
  OSK_classdef* c = osk_register_class(vm, CTABLE, "table", COBJECT, table_construct, table_destruct, nullptr);
  osk_set_metamethod(c, MM::GETINDEX, table_getindex);
  osk_set_metamethod(c, MM::SETINDEX, table_setindex);
  osk_set_metamethod(c, MM::DELETE, table_delete);
  osk_set_metamethod(c, MM::INSERT, table_insert);
  osk_set_metamethod(c, MM::LENGTH, table_length);
  osk_set_metamethod(c, MM::ADD, table_add);
  osk_set_metamethod(c, MM::IPADD, table_ipadd);
  osk_set_cast(vm, CTABLE, CTABLE, table_clone);
}

// ---------------------------------------------------------------------------
// C-side access

int osk_table_get(OSK_table* t, const OSK_value* key, OSK_value* result) {
  int32_t pos = lookup(t, key);
  if (pos < 0) return XWRONGINDEX;
  *result = t->entries[pos].value;
  if (result->type == OSK_TWEAKREF) result->type = OSK_TOBJREF;
  return XNONE;
}

// Makes a key string or raises with the given message.
static OSK_string* key_string(OSK_vm* vm, const char* text, const char* message) {
  OSK_string* s = osk_string_new(vm, text);
  if (!s) osk_log_system(vm->state, message, text);
  return s;
}

int osk_table_get_named(OSK_table* t, const char* key, OSK_value* result) {
  OSK_string* s = key_string(t->vm, key, "Could not create string \"%s\"!");
  OSK_value k = osk_strval(s);
  int code = osk_table_get(t, &k, result);
  osk_object_release(s);
  return code;
}

const char* osk_table_get_string(OSK_table* t, const char* key) {
  // A key that was never pooled is not in any table.
  OSK_string* s = osk_string_find(t->vm, key);
  if (!s) return nullptr;
  OSK_value k = osk_strval(s);
  OSK_value v{};
  if (osk_table_get(t, &k, &v) != XNONE) return nullptr;
  // The text comes from the value stored in the table.
  return osk_value_text(&v);
}

int osk_store_named(OSK_object* o, const char* key, OSK_value* value) {
  OSK_string* s = key_string(o->vm, key, "Could not create key string \"%s\"!");
  OSK_value k = osk_strval(s);
  // The store goes through the object's SETINDEX metamethod, so it works for any class that
  // defines one.
  int code = osk_mm(o, MM::SETINDEX, &k, value);
  osk_object_release(s);
  return code;
}

int osk_store_string(OSK_object* o, const char* key, const char* value) {
  OSK_string* v = key_string(o->vm, value, "Could not create value string \"%s\"!");
  OSK_string* s = osk_string_new(o->vm, key);
  if (!s) {
    osk_object_release(v);
    osk_log_system(o->vm->state, "Could not create key string \"%s\"!", key);
  }
  OSK_value k = osk_strval(s);
  OSK_value vv = osk_strval(v);
  int code = osk_mm(o, MM::SETINDEX, &k, &vv);
  osk_object_release(s);
  osk_object_release(v);
  return code;
}

int osk_remove_named(OSK_object* o, const char* key) {
  OSK_string* s = key_string(o->vm, key, "Could not create key string \"%s\"!");
  OSK_value k = osk_strval(s);
  int code = osk_mm(o, MM::DELETE, &k, nullptr);
  osk_object_release(s);
  return code;
}

int osk_store_integers(OSK_object* o, const OSK_constant* list) {
  // The list ends at the first entry with a null name. The first failure stops the loop, and
  // stores already made remain.
  for (; list->name; list++) {
    OSK_value v = osk_int(list->value);
    if (int code = osk_store_named(o, list->name, &v)) return code;
  }
  return XNONE;
}
