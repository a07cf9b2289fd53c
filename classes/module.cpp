// Module objects and their life cycle. A module whose last reference goes
// away is not freed at once: it waits on the unload queue until a clean-up
// pass finds that nothing outside refers to its functions any more and its
// unload callback agrees.
#include <cstring>

#include "classes.h"

static constexpr int32_t kTableStep = 32;

OSK_module* osk_module_make(OSK_vm* vm) {
  OSK_state* S = vm->state;
  osk_clean_modules(vm);
  auto* m = static_cast<OSK_module*>(osk_object_alloc(vm, sizeof(OSK_module), CMODULE));
  if (!m) return nullptr;
  m->id = S->module_counter++;
  m->expected_refs = -1;
  m->exports = osk_table_new(vm);
  if (!m->exports) {
    osk_object_free(m);
    return nullptr;
  }
  return m;
}

static int module_construct(OSK_vm* vm, int, OSK_value*, int, OSK_value* result) {
  OSK_module* m = osk_module_make(vm);
  if (!m) return XMEMORY;
  *result = osk_objref(m);
  return XNONE;
}

static int module_destruct(OSK_object* o) {
  auto* m = static_cast<OSK_module*>(o);
  OSK_state* S = o->vm->state;
  if (!m->queued) {
    m->queued = 1;
    m->queue_next = S->unload_queue;
    S->unload_queue = m;
  }
  osk_clean_modules(o->vm);
  return XREFUSE;
}

static int module_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* m = static_cast<OSK_module*>(self);
  if (!m->exports) return XWRONGINDEX;
  OSK_value v{};
  int code = osk_table_get(m->exports, key, &v);
  if (code) return code;
  osk_value_copy(result, &v);
  return XNONE;
}

void osk_module_register(OSK_vm* vm) {
  OSK_classdef* c = osk_register_class(vm, CMODULE, "module", COBJECT, module_construct, module_destruct, nullptr);
  osk_set_metamethod(c, MM::GETINDEX, module_getindex);
}

int osk_module_share(OSK_module* m, const char* name) {
  OSK_state* S = m->vm->state;
  if (!S->module_table) return XNONE;
  OSK_string* key = osk_string_new(m->vm, name);
  if (!key) return XMEMORY;
  OSK_value k = osk_strval(key);
  OSK_value v{};
  v.type = OSK_TWEAKREF;
  v.index = -1;
  v.object = m;
  int code = osk_table_set(S->module_table, &k, &v);
  osk_object_release(key);
  return code;
}

int osk_module_add_function(OSK_module* m, OSK_function* f) {
  if (m->fcount >= m->fcapacity) {
    int64_t cap = m->fcapacity ? static_cast<int64_t>(m->fcapacity) * 2 : kTableStep;
    if (cap > INT32_MAX) return XMEMORY;
    auto* fs =
        static_cast<OSK_function**>(osk_realloc(m->vm, m->functions, sizeof(OSK_function*) * static_cast<size_t>(cap)));
    if (!fs) return XMEMORY;
    m->functions = fs;
    m->fcapacity = static_cast<int32_t>(cap);
  }
  m->functions[m->fcount++] = f;
  return XNONE;
}

int osk_module_add_static(OSK_module* m, const OSK_value* v) {
  if (m->scount >= m->scapacity) {
    int64_t cap = m->scapacity ? static_cast<int64_t>(m->scapacity) * 2 : kTableStep;
    if (cap > INT32_MAX) return -1;
    OSK_value* old = m->statics;
    auto* st = static_cast<OSK_value*>(osk_realloc(m->vm, old, sizeof(OSK_value) * static_cast<size_t>(cap)));
    if (!st) return -1;
    if (st != old) {
      for (int32_t i = 0; i < m->scount; i++) osk_value_moved(&st[i]);
    }
    m->statics = st;
    m->scapacity = static_cast<int32_t>(cap);
  }
  OSK_value* slot = &m->statics[m->scount];
  if (v) {
    osk_value_copy(slot, v);
  } else {
    *slot = osk_nil();
  }
  return m->scount++;
}

// A module's name or file name, as its exports keep it, for messages.
static const char* export_text(OSK_object* m, const char* key) {
  if (!m) return "<nil module pointer>";
  if (m->classid != CMODULE) return "<not a module>";
  auto* mod = static_cast<OSK_module*>(m);
  const char* n = mod->exports ? osk_table_get_string(mod->exports, key) : nullptr;
  return n ? n : "<unnamed>";
}

const char* osk_module_name(OSK_object* m) { return export_text(m, "__modname"); }
const char* osk_module_filename(OSK_object* m) { return export_text(m, "__filename"); }

// ---------------------------------------------------------------------------
// Unloading

static void release_statics(OSK_module* m) {
  for (int32_t i = m->scount - 1; i >= 0; i--) osk_value_release(&m->statics[i]);
  osk_free(m->vm, m->statics);
  m->statics = nullptr;
  m->scount = m->scapacity = 0;
}

static void unload(OSK_module* m) {
  OSK_vm* vm = m->vm;
  release_statics(m);
  if (m->exports) {
    OSK_table* e = m->exports;
    m->exports = nullptr;
    osk_object_release(e);
  }
  // Functions of one module refer to each other without references; those
  // constants must not be released with the functions.
  for (int32_t i = 0; i < m->fcount; i++) {
    OSK_function* f = m->functions[i];
    for (int32_t k = 0; k < f->constcount; k++) {
      OSK_value& c = f->constants[k];
      if (osk_is_object(&c) && c.object->classid == CFUNCTION && static_cast<OSK_function*>(c.object)->module == m) {
        c = osk_nil();
      }
    }
  }
  for (int32_t i = m->fcount - 1; i >= 0; i--) osk_object_release(m->functions[i]);
  osk_free(vm, m->functions);
  m->functions = nullptr;
  m->fcount = m->fcapacity = 0;
  osk_free(vm, m->source);
  m->source = nullptr;
  osk_object_free(m);
}

static bool still_referenced(OSK_module* m) {
  if (m->expected_refs == -1) return false;
  int64_t sum = 0;
  for (int32_t i = 0; i < m->fcount; i++) sum += m->functions[i]->refcount;
  return sum != m->expected_refs;
}

static void drop_dead_table_entries(OSK_state* S) {
  OSK_table* t = S->module_table;
  if (!t) return;
  for (int32_t i = 0; i < t->length;) {
    OSK_tentry* e = osk_table_entry_at(t, i);
    if (!e) break;
    if (e->value.type == OSK_TNIL) {
      OSK_value key = e->key;
      if (key.type == OSK_TOBJREF) osk_object_retain(key.object);
      else if (key.type == OSK_TWEAKREF) key.type = OSK_TNIL;
      osk_table_remove(t, &key);
      osk_value_release(&key);
    } else {
      i++;
    }
  }
}

int osk_clean_modules(OSK_vm* vm) {
  OSK_state* S = vm->state;
  if (!S || S->cleaning || S->unload_hold > 0) return 0;
  S->cleaning = 1;
  int count = 0;
  OSK_module** link = &S->unload_queue;
  while (*link) {
    OSK_module* m = *link;
    if (m->refcount > 0) {
      // Revived through a weak reference: it is queued again when its
      // count next reaches 0.
      *link = m->queue_next;
      m->queued = 0;
      m->queue_next = nullptr;
      continue;
    }
    if (still_referenced(m)) {
      if (vm->closing && m->scount > 0) {
        // A static that keeps one of the module's own functions (directly or
        // through a container) is a cycle no pass would ever break. Nothing
        // runs the module's code any more: its statics go first.
        release_statics(m);
        link = &S->unload_queue;
        continue;
      }
      link = &m->queue_next;
      continue;
    }
    if (m->unload) {
      int code = m->unload(m, vm->closing, m->userdata);
      if (code == XREFUSE && !vm->closing) {
        link = &m->queue_next;
        continue;
      }
      m->unload = nullptr;
    }
    *link = m->queue_next;
    m->queued = 0;
    m->queue_next = nullptr;
    unload(m);
    count++;
    // Unloading may have queued or revived others: look at the whole queue again.
    link = &S->unload_queue;
  }
  drop_dead_table_entries(S);
  S->cleaning = 0;
  return count;
}
