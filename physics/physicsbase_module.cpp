// The physicsbase script module (physicsbase_module.h). Each script object
// wraps one core record and is its `user`; the core's references to bodies
// (the space's list, constraints, a walk's hold) are references to the
// script objects, so a body lives while either side needs it.
//
// Callbacks run only from this module's own functions, where the top of the
// VM is this module's native frame. A space can also go from anywhere (the
// last reference dropped inside some script instruction); the Cleanup calls
// of the bodies it kills then wait, holding their bodies, until the next
// call of a function of this module.
#include "physicsbase_module.h"

#include <cmath>
#include <vector>

#include "physics.h"

namespace {

// The script object of a space; extra holds the fields a script sets that are not space fields.
struct SpaceObject : OSK_object {
  PhysSpace* space;
  OSK_table* extra;
};

// callbacks holds the script functions; the core's bitmask b->callbacks mirrors which slots are
// non-nil, kept in step by body_setindex.
struct BodyObject : OSK_object {
  PhysBody* body;
  OSK_table* extra;
  OSK_value callbacks[kPhysCallbackCount];  // functions or nil, by PhysCallback
};

// broken is the Broken handler; the constraint's has_broken mirrors whether it is set.
struct ConstraintObject : OSK_object {
  PhysConstraint* constraint;
  OSK_value broken;
};

// The single module-wide state. open stops a second init; the field tables map names to codes for
// the getindex and setindex metamethods; the three key strings are reused by position_arg.
struct PhysModule {
  bool open;
  int32_t space_class, body_class, constraint_class;
  OSK_table* space_fields;  // field name -> code
  OSK_table* body_fields;
  OSK_table* constraint_fields;
  OSK_string* key_cx;
  OSK_string* key_cy;
  OSK_string* key_ca;
  // Each entry holds one reference taken in call_hook, released by run_pending after the Cleanup
  // call or by clear_state without it.
  std::vector<BodyObject*> pending_cleanup;  // one reference each
};
PhysModule phys_state{false, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

// The core's errors as exception codes; callback codes pass as they are.
int code_of(int result) {
  // Negative core errors become exception codes; positive callback codes fall through the default
  // unchanged.
  switch (result) {
    case kPhysOk: return XNONE;
    case kPhysBadArgument: return XARGUMENTS;
    case kPhysBadValue: return XBADVALUE;
    case kPhysLowIndex: return XLOWINDEX;
    case kPhysHighIndex: return XHIGHINDEX;
    case kPhysNoMemory: return XMEMORY;
    case kPhysClosed: return XDEVICECLOSED;
    default: return result;
  }
}

// Every body made by this module has its BodyObject as user (body_construct passes it to
// phys_body_create).
BodyObject* object_of(const PhysBody* b) { return static_cast<BodyObject*>(b->user); }

// True only while a native function of this module is on top of the VM, since the module was
// created with &phys_state as its userdata.
bool in_module_frame(OSK_vm* vm) { return osk_current_userdata(vm) == &phys_state; }

// The core's references to a body are references to its script object, so the object, and through
// body_destruct the body, lives while either side holds it.
void retain_body(PhysBody* b) { osk_object_retain(object_of(b)); }
void release_body(PhysBody* b) { osk_object_release(object_of(b)); }

// Only objects of class CFUNCTION count as handlers.
bool callable(const OSK_value* v) { return osk_is_object(v) && v->object->classid == CFUNCTION; }

// A handler that is not set answers XNONE, so an unset callback is never an error.
int run(OSK_vm* vm, const PhysCall& c) {
  // Broken goes to the constraint's own handler with the constraint object as its only argument.
  if (c.kind == kPhysBroken) {
    auto* o = static_cast<ConstraintObject*>(c.constraint->user);
    if (!callable(&o->broken)) return XNONE;
    return osk_callf(vm, o->broken.object, "o", o);
  }
  BodyObject* o = object_of(c.body);
  const OSK_value& fn = o->callbacks[c.kind];
  if (!callable(&fn)) return XNONE;
  OSK_object* other = c.other ? object_of(c.other) : nullptr;
  // Hit passes the other body; Impact passes the damage in x and the other body; HitZ passes the
  // contact point and the ground height.
  switch (c.kind) {
    case kPhysHit: return osk_callf(vm, fn.object, "oo", o, other);
    case kPhysImpact: return osk_callf(vm, fn.object, "oro", o, c.x, other);
    case kPhysHitZ: return osk_callf(vm, fn.object, "orrr", o, c.x, c.y, c.z);
    default: return osk_callf(vm, fn.object, "o", o);
  }
}

// The VM is found through the object the call is about: the body's for body callbacks, the
// constraint's for Broken.
int call_hook(const PhysCall& c) {
  OSK_object* o = c.body ? static_cast<OSK_object*>(object_of(c.body))
                         : static_cast<OSK_object*>(static_cast<ConstraintObject*>(c.constraint->user));
  OSK_vm* vm = o->vm;
  // Outside the module frame a Cleanup is retained and queued for run_pending; every other
  // callback there is dropped with XNONE.
  if (!in_module_frame(vm)) {
    // Only a space's going calls back from elsewhere; see the top.
    if (c.kind == kPhysCleanup) {
      auto* b = static_cast<BodyObject*>(o);
      osk_object_retain(b);
      phys_state.pending_cleanup.push_back(b);
    }
    return XNONE;
  }
  return run(vm, c);
}

// Passed to every space made by space_construct, so references and callbacks of those spaces go
// through this module.
const PhysHooks kHooks{retain_body, release_body, call_hook};

// The Cleanup calls a space's going left waiting; their errors have nowhere
// to go.
void run_pending(OSK_vm* vm) {
  while (!phys_state.pending_cleanup.empty()) {
    std::vector<BodyObject*> now;
    now.swap(phys_state.pending_cleanup);
    for (BodyObject* b : now) {
      PhysCall c{kPhysCleanup, b->body, nullptr, nullptr, 0, 0, 0};
      run(vm, c);
      osk_object_release(b);
    }
  }
}

// Arguments -----------------------------------------------------------------------

bool is(const OSK_value* v, int32_t classid) {
  // A negative class id, as after clear_state, matches no value.
  return classid >= 0 && osk_is_object(v) && static_cast<int32_t>(v->object->classid) == classid;
}

double real_arg(OSK_vm* vm, int i) { return osk_value_to_real(osk_arg(vm, i)); }

// Groups and masks are bit sets of 32: reals are taken modulo 2^32.
uint32_t bits_of(const OSK_value* v) {
  // Reals go through a 64-bit integer before the 32-bit cut, e.g. -1.0 gives 0xffffffff and
  // 4294967297.0 gives 1.
  if (v->type == OSK_TREAL) return static_cast<uint32_t>(osk_double_to_int64(v->real));
  return static_cast<uint32_t>(osk_value_to_int(v));
}

// Anything but a physspace is XWRONGTYPE and leaves out untouched.
int space_arg(OSK_vm* vm, int i, PhysSpace** out) {
  OSK_value* v = osk_arg(vm, i);
  if (!is(v, phys_state.space_class)) return XWRONGTYPE;
  *out = static_cast<SpaceObject*>(v->object)->space;
  return XNONE;
}

int body_arg(OSK_vm* vm, int i, PhysBody** out) {
  OSK_value* v = osk_arg(vm, i);
  if (!is(v, phys_state.body_class)) return XWRONGTYPE;
  *out = static_cast<BodyObject*>(v->object)->body;
  return XNONE;
}

// The result is a new reference, so the body's object is retained first; a null body gives nil.
void put_body(OSK_vm* vm, PhysBody* b) {
  if (!b) {
    *osk_result(vm) = osk_nil();
    return;
  }
  osk_object_retain(object_of(b));
  *osk_result(vm) = osk_objref(object_of(b));
}

// Field codes and lookups -----------------------------------------------------------

struct Field {
  const char* name;
  int32_t code;
};

// kZmapscale to kVymax must stay consecutive for space_real, and the ten codes from kFirstFloat
// must follow the order of space_float.
enum SpaceField : int32_t {
  kOffmapz,
  kZmapscale,
  kVx,
  kVy,
  kVxmin,
  kVymin,
  kVxmax,
  kVymax,
  kActive,
  kConstraints,
  kIntegration,
  kOutputmode,
  kFirstFloat,  // impact_damage_min and the nine after it
};
// The last ten entries use kFirstFloat plus their position in space_float's array.
const Field kSpaceFields[] = {
    {"offmapz", kOffmapz},
    {"zmapscale", kZmapscale},
    {"vx", kVx},
    {"vy", kVy},
    {"vxmin", kVxmin},
    {"vymin", kVymin},
    {"vxmax", kVxmax},
    {"vymax", kVymax},
    {"active", kActive},
    {"constraints", kConstraints},
    {"integration", kIntegration},
    {"outputmode", kOutputmode},
    {"impact_damage_min", kFirstFloat},
    {"overlap_correct_max", kFirstFloat + 1},
    {"impact_absorb", kFirstFloat + 2},
    {"impact_return", kFirstFloat + 3},
    {"impact_damage", kFirstFloat + 4},
    {"overlap_correct", kFirstFloat + 5},
    {"impact_absorb_z", kFirstFloat + 6},
    {"impact_return_z", kFirstFloat + 7},
    {"impact_damage_z", kFirstFloat + 8},
    {"overlap_correct_z", kFirstFloat + 9},
    {nullptr, 0},
};

// Indexed by the offset from kFirstFloat, e.g. impact_absorb (kFirstFloat + 2) gives
// &s->impact_absorb; only codes from kFirstFloat to kFirstFloat + 9 come here.
float* space_float(PhysSpace* s, int32_t code) {
  float* fields[] = {&s->impact_damage_min, &s->overlap_correct_max, &s->impact_absorb,   &s->impact_return,
                     &s->impact_damage,     &s->overlap_correct,     &s->impact_absorb_z, &s->impact_return_z,
                     &s->impact_damage_z,   &s->overlap_correct_z};
  return fields[code - kFirstFloat];
}

double* space_real(PhysSpace* s, int32_t code) {
  // Indexed by the offset from kZmapscale, e.g. kVx (2) gives index 1, &s->vx; only kZmapscale to
  // kVymax come here.
  double* fields[] = {&s->zmapscale, &s->vx, &s->vy, &s->vxmin, &s->vymin, &s->vxmax, &s->vymax};
  return fields[code - kZmapscale];
}

// Body codes: the high byte a category, the low byte an index.
enum BodyField : int32_t {
  // Codes from 0 to kMi are scalar fields; in a vector category the low byte is the component, 0
  // x, 1 y, 2 angle.
  kSpace,
  kFlags,
  kGroup,
  kHitmask,
  kZ,
  kR,
  kShadowr,
  kE,
  kM,
  kMi,
  // In this category the low byte is a PhysCallback, the index into BodyObject::callbacks.
  kCallbacks = 0x100,
  kI = 0x200,
  kC = 0x400,
  kV = 0x500,
  kRf = 0x600,
  kF = 0x700,
  kU = 0x800,
  kCd = 0x900,
};
const Field kBodyFields[] = {
    {"space", kSpace},
    {"flags", kFlags},
    {"group", kGroup},
    {"hitmask", kHitmask},
    {"z", kZ},
    {"r", kR},
    {"shadowr", kShadowr},
    {"e", kE},
    {"m", kM},
    {"mi", kMi},
    {"Frame", kCallbacks + int{kPhysFrame}},
    {"Hit", kCallbacks + int{kPhysHit}},
    {"HitZ", kCallbacks + int{kPhysHitZ}},
    {"Impact", kCallbacks + int{kPhysImpact}},
    {"Render", kCallbacks + int{kPhysRender}},
    {"RenderShadow", kCallbacks + int{kPhysRenderShadow}},
    {"Cleanup", kCallbacks + int{kPhysCleanup}},
    {"ix", kI},
    {"iy", kI + 1},
    {"ia", kI + 2},
    {"cx", kC},
    {"cy", kC + 1},
    {"ca", kC + 2},
    {"vx", kV},
    {"vy", kV + 1},
    {"va", kV + 2},
    {"rfx", kRf},
    {"rfy", kRf + 1},
    {"rfa", kRf + 2},
    {"fx", kF},
    {"fy", kF + 1},
    {"fa", kF + 2},
    {"ux", kU},
    {"uy", kU + 1},
    {"ua", kU + 2},
    {"cdx", kCd},
    {"cdy", kCd + 1},
    {"cda", kCd + 2},
    {nullptr, 0},
};

// Only the high byte chooses the vector; callers handle scalar and callback codes before they get
// here, so kCd falls to the default.
double* body_vector(PhysBody* b, int32_t code) {
  switch (code & ~0xff) {
    case kI: return b->i;
    case kC: return b->c;
    case kV: return b->v;
    case kRf: return b->rf;
    case kF: return b->f;
    case kU: return b->u;
    default: return b->cd;
  }
}

// kMaxforce and kAx to kKd name float fields; the others are handled apart.
enum ConstraintField : int32_t { kA, kB, kBroken, kMaxforce, kKind, kAx, kAy, kBx, kBy, kD0, kK, kK2, kKd };
const Field kConstraintFields[] = {
    {"a", kA},       {"b", kB},    {"Broken", kBroken}, {"maxforce", kMaxforce},
    {"kind", kKind}, {"ax", kAx},  {"ay", kAy},         {"bx", kBx},
    {"by", kBy},     {"d0", kD0},  {"k", kK},           {"k2", kK2},
    {"kd", kKd},     {nullptr, 0},
};

// Callers handle a, b, Broken and kind first, so only float codes reach here and kKd is the
// default.
float* constraint_float(PhysConstraint* c, int32_t code) {
  switch (code) {
    case kMaxforce: return &c->maxforce;
    case kAx: return &c->ax;
    case kAy: return &c->ay;
    case kBx: return &c->bx;
    case kBy: return &c->by;
    case kD0: return &c->d0;
    case kK: return &c->k;
    case kK2: return &c->k2;
    default: return &c->kd;
  }
}

// The field code of a key, or -1 for a name not in the list.
int32_t field_code(OSK_table* fields, const OSK_value* key) {
  // A key that is not in the table, such as an extra field's name, gives -1.
  OSK_tentry* e = osk_table_lookup(fields, key);
  return e ? e->value.integer : -1;
}

// Builds a name-to-code table; on any failure the partial table is released and null returned, so
// the caller only tests for null.
OSK_table* make_fields(OSK_vm* vm, const Field* list) {
  OSK_table* t = osk_table_new(vm);
  if (!t) return nullptr;
  for (const Field* f = list; f->name; f++) {
    OSK_string* s = osk_string_new(vm, f->name);
    OSK_value key = s ? osk_strval(s) : osk_nil();
    OSK_value code = osk_int(f->code);
    int failed = !s || osk_table_set(t, &key, &code);
    // The local reference to the name is dropped whether or not the set succeeded.
    if (s) osk_object_release(s);
    if (failed) {
      osk_object_release(t);
      return nullptr;
    }
  }
  return t;
}

// The entry is copied into result; a failing table lookup returns its code with result untouched.
int extra_get(OSK_table* extra, const OSK_value* key, OSK_value* result) {
  OSK_value v;
  if (int code = osk_table_get(extra, key, &v)) return code;
  osk_value_copy(result, &v);
  return XNONE;
}

// Only nil or a CFUNCTION is accepted.
int set_callback(OSK_value* slot, const OSK_value* value) {
  if (value->type != OSK_TNIL && !callable(value)) return XNEEDCALLABLE;
  // The old value is released after the copy, so storing the handler the slot already holds does
  // not drop it first.
  OSK_value old = *slot;
  osk_value_copy(slot, value);
  // A weak reference is stored as a strong one, so the slot keeps the function alive.
  if (slot->type == OSK_TWEAKREF) slot->type = OSK_TOBJREF;
  osk_value_release(&old);
  return XNONE;
}

// physspace ---------------------------------------------------------------------------

int space_construct(OSK_vm* vm, int, OSK_value*, int, OSK_value* result) {
  // If the extra table or the space cannot be made, releasing o runs space_destruct, which checks
  // both for null.
  auto* o = static_cast<SpaceObject*>(osk_object_alloc(vm, sizeof(SpaceObject), phys_state.space_class));
  if (!o) return XMEMORY;
  o->extra = osk_table_new(vm);
  // The SpaceObject becomes the space's user, which body_getindex reads for a body's space field.
  o->space = o->extra ? phys_space_create(&kHooks, o) : nullptr;
  if (!o->space) {
    osk_object_release(o);
    return XMEMORY;
  }
  *result = osk_objref(o);
  return XNONE;
}

// Destroying the space kills its bodies; their Cleanup calls come through call_hook and wait in
// pending_cleanup when this runs outside the module frame.
int space_destruct(OSK_object* self) {
  auto* o = static_cast<SpaceObject*>(self);
  if (o->space) phys_space_destroy(o->space);
  o->space = nullptr;
  if (o->extra) osk_object_release(o->extra);
  o->extra = nullptr;
  return XNONE;
}

int space_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* o = static_cast<SpaceObject*>(self);
  PhysSpace* s = o->space;
  int32_t code = field_code(phys_state.space_fields, key);
  switch (code) {
    // Names that are not space fields are looked up in the extra table.
    case -1: return extra_get(o->extra, key, result);
    case kOffmapz: *result = osk_int(s->offmapz); break;
    case kActive: *result = osk_int(s->active); break;
    case kConstraints: *result = osk_int(s->constraint_count); break;
    case kIntegration: *result = osk_int(s->integration); break;
    case kOutputmode: *result = osk_int(s->outputmode); break;
    default:
      *result = osk_real(code >= kFirstFloat ? static_cast<double>(*space_float(s, code)) : *space_real(s, code));
      break;
  }
  return XNONE;
}

int space_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  auto* o = static_cast<SpaceObject*>(self);
  PhysSpace* s = o->space;
  int32_t code = field_code(phys_state.space_fields, key);
  switch (code) {
    case -1: return osk_table_set(o->extra, key, value);
    // Only the low byte is kept, e.g. 300 stores 44.
    case kOffmapz: s->offmapz = static_cast<uint8_t>(osk_value_to_int(value)); break;
    case kActive:
    // active and the linked-constraint count are read-only.
    case kConstraints: return XCANTWRITE;
    case kIntegration: s->integration = osk_value_to_int(value); break;
    case kOutputmode: s->outputmode = osk_value_to_int(value); break;
    default:
      // Float fields are narrowed from the real.
      if (code >= kFirstFloat) *space_float(s, code) = static_cast<float>(osk_value_to_real(value));
      else *space_real(s, code) = osk_value_to_real(value);
      break;
  }
  return XNONE;
}

// physbody -------------------------------------------------------------------------------

int body_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  // init holds the space, x, then optional y, r, m, mi and group, in that order;
  // phys_default_body_def fills the ones not given.
  if (count < 2 || count > 7) return XARGUMENTS;
  if (!is(&init[0], phys_state.space_class)) return XWRONGTYPE;
  PhysSpace* s = static_cast<SpaceObject*>(init[0].object)->space;
  PhysBodyDef def = phys_default_body_def(osk_value_to_real(&init[1]));
  if (count > 2) def.y = osk_value_to_real(&init[2]);
  if (count > 3) def.r = osk_value_to_real(&init[3]);
  if (count > 4) def.m = osk_value_to_real(&init[4]);
  if (count > 5) def.mi = osk_value_to_real(&init[5]);
  // Mass and moment must pass phys_valid_mass and the radius may not be NaN; all checks run before
  // the object is allocated.
  if (!phys_valid_mass(def.m) || !phys_valid_mass(def.mi) || std::isnan(def.r)) return XARGUMENTS;
  if (count > 6) {
    def.group = bits_of(&init[6]);
    // A group that is not a single bit is XBADVALUE.
    if (!phys_valid_group(def.group)) return XBADVALUE;
  }
  auto* o = static_cast<BodyObject*>(osk_object_alloc(vm, sizeof(BodyObject), phys_state.body_class));
  if (!o) return XMEMORY;
  o->extra = osk_table_new(vm);
  if (!o->extra) {
    osk_object_release(o);
    return XMEMORY;
  }
  PhysBody* b = nullptr;
  // A refused body releases the object; o->body is set only once the core has accepted the body.
  if (int code = code_of(phys_body_create(s, def, o, &b))) {
    osk_object_release(o);
    return code;
  }
  o->body = b;
  *result = osk_objref(o);
  return XNONE;
}

// Runs when the last reference to the object goes, which includes the references the core holds
// through retain_body.
int body_destruct(OSK_object* self) {
  auto* o = static_cast<BodyObject*>(self);
  if (o->body) phys_body_destroy(o->body);
  o->body = nullptr;
  for (OSK_value& v : o->callbacks) osk_value_release(&v);
  if (o->extra) osk_object_release(o->extra);
  o->extra = nullptr;
  return XNONE;
}

int body_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* o = static_cast<BodyObject*>(self);
  PhysBody* b = o->body;
  int32_t code = field_code(phys_state.body_fields, key);
  switch (code) {
    case -1: return extra_get(o->extra, key, result);
    // A space that is gone gives XDEVICECLOSED; otherwise its object is retained for the returned
    // reference.
    case kSpace:
      if (!b->space) return XDEVICECLOSED;
      osk_object_retain(static_cast<OSK_object*>(b->space->user));
      *result = osk_objref(static_cast<OSK_object*>(b->space->user));
      return XNONE;
    case kFlags: *result = osk_int(b->flags); return XNONE;
    case kGroup: *result = osk_int(static_cast<int32_t>(b->group)); return XNONE;
    case kHitmask: *result = osk_int(static_cast<int32_t>(b->hitmask)); return XNONE;
    case kZ: *result = osk_real(b->z); return XNONE;
    case kR: *result = osk_real(b->r); return XNONE;
    case kShadowr: *result = osk_real(b->shadowr); return XNONE;
    case kE: *result = osk_real(b->e); return XNONE;
    // Mass and moment read back as reciprocals of the stored inverses.
    case kM: *result = osk_real(1 / b->inv_mass[0]); return XNONE;
    case kMi: *result = osk_real(1 / b->inv_moment); return XNONE;
    default: break;
  }
  // The callback slot is copied: a new reference to the function, or nil.
  if ((code & ~0xff) == kCallbacks) {
    osk_value_copy(result, &o->callbacks[code & 0xff]);
    return XNONE;
  }
  *result = osk_real(body_vector(b, code)[code & 0xff]);
  return XNONE;
}

int body_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  auto* o = static_cast<BodyObject*>(self);
  PhysBody* b = o->body;
  int32_t code = field_code(phys_state.body_fields, key);
  switch (code) {
    case -1: return osk_table_set(o->extra, key, value);
    case kSpace: return XCANTWRITE;
    case kFlags: b->flags = osk_value_to_int(value); return XNONE;
    case kGroup: {
      uint32_t g = bits_of(value);
      // nil is refused even when its converted bits would form a valid group.
      if (value->type == OSK_TNIL || !phys_valid_group(g)) return XBADVALUE;
      b->group = g;
      return XNONE;
    }
    // A hit mask takes any bits.
    case kHitmask: b->hitmask = bits_of(value); return XNONE;
    case kZ: b->z = osk_value_to_real(value); return XNONE;
    // Radius, mass and moment go through core setters that check them; the other scalars are
    // written as given.
    case kR: return code_of(phys_body_set_radius(b, osk_value_to_real(value)));
    case kShadowr: b->shadowr = osk_value_to_real(value); return XNONE;
    case kE: b->e = osk_value_to_real(value); return XNONE;
    case kM: return code_of(phys_body_set_mass(b, osk_value_to_real(value)));
    case kMi: return code_of(phys_body_set_moment(b, osk_value_to_real(value)));
    default: break;
  }
  if ((code & ~0xff) == kCallbacks) {
    int k = code & 0xff;
    if (int failed = set_callback(&o->callbacks[k], value)) return failed;
    // Bit k follows the slot once set_callback succeeded: nil clears it, a function sets it, e.g.
    // Impact (3) sets bit 8.
    if (value->type == OSK_TNIL) b->callbacks = static_cast<uint8_t>(b->callbacks & ~(1u << k));
    else b->callbacks = static_cast<uint8_t>(b->callbacks | (1u << k));
    return XNONE;
  }
  body_vector(b, code)[code & 0xff] = osk_value_to_real(value);
  // Writing cx, cy or ca tells the core the position changed so that a running Collide rebuilds;
  // other vectors need no notice.
  if ((code & ~0xff) == kC) phys_body_moved(b);
  return XNONE;
}

// physconstraint ---------------------------------------------------------------------------

int constraint_construct(OSK_vm* vm, int, OSK_value* init, int count, OSK_value* result) {
  // The 13 arguments: space, kind, maxforce, body a, ax, ay, body b, bx, by, d0, k, k2, kd.
  if (count != 13) return XARGUMENTS;
  if (!is(&init[0], phys_state.space_class) || !is(&init[3], phys_state.body_class) ||
      !is(&init[6], phys_state.body_class)) {
    return XWRONGTYPE;
  }
  auto f = [&](int i) { return static_cast<float>(osk_value_to_real(&init[i])); };
  PhysConstraintDef def{osk_value_to_int(&init[1]), f(2), f(4), f(5), f(7), f(8), f(9), f(10), f(11), f(12)};
  // The kind is checked before the object is allocated, so a refused kind leaves nothing to
  // release.
  if (def.kind != kPhysDampedSpring) return XBADVALUE;
  auto* o = static_cast<ConstraintObject*>(osk_object_alloc(vm, sizeof(ConstraintObject), phys_state.constraint_class));
  if (!o) return XMEMORY;
  PhysConstraint* c = nullptr;
  // The ConstraintObject becomes the constraint's user; the new constraint holds references to
  // both bodies.
  int code = code_of(phys_constraint_create(static_cast<SpaceObject*>(init[0].object)->space, def,
                                            static_cast<BodyObject*>(init[3].object)->body,
                                            static_cast<BodyObject*>(init[6].object)->body, o, &c));
  if (code) {
    osk_object_release(o);
    return code;
  }
  o->constraint = c;
  *result = osk_objref(o);
  return XNONE;
}

int constraint_destruct(OSK_object* self) {
  auto* o = static_cast<ConstraintObject*>(self);
  // Destroying unlinks the constraint, releasing its bodies, and compacts the list unless a walk
  // runs.
  if (o->constraint) phys_constraint_destroy(o->constraint);
  o->constraint = nullptr;
  osk_value_release(&o->broken);
  return XNONE;
}

int constraint_getindex(OSK_object* self, OSK_value* key, OSK_value* result) {
  auto* o = static_cast<ConstraintObject*>(self);
  PhysConstraint* c = o->constraint;
  switch (int32_t code = field_code(phys_state.constraint_fields, key)) {
    // Constraints have no extra table, so unknown names are an error both ways.
    case -1: return XWRONGINDEX;
    case kA:
    case kB: {
      // Both bodies read as nil once the constraint is unlinked.
      PhysBody* b = code == kA ? c->a : c->b;
      if (!b) {
        *result = osk_nil();
        return XNONE;
      }
      osk_object_retain(object_of(b));
      *result = osk_objref(object_of(b));
      return XNONE;
    }
    case kBroken: osk_value_copy(result, &o->broken); return XNONE;
    case kKind: *result = osk_int(c->kind); return XNONE;
    default: *result = osk_real(*constraint_float(c, code)); return XNONE;
  }
}

int constraint_setindex(OSK_object* self, OSK_value* key, OSK_value* value) {
  auto* o = static_cast<ConstraintObject*>(self);
  PhysConstraint* c = o->constraint;
  switch (int32_t code = field_code(phys_state.constraint_fields, key)) {
    case -1: return XWRONGINDEX;
    case kA:
    case kB:
    // The bodies and the kind are fixed at construction.
    case kKind: return XCANTWRITE;
    case kBroken: {
      int failed = set_callback(&o->broken, value);
      // has_broken changes only when the handler was stored; phys_apply_constraints calls Broken
      // only with it set.
      if (!failed) c->has_broken = value->type != OSK_TNIL;
      return failed;
    }
    default: *constraint_float(c, code) = static_cast<float>(osk_value_to_real(value)); return XNONE;
  }
}

// Functions ----------------------------------------------------------------------------------

// Each function runs the Cleanup calls a space's going left waiting first.
#define PHYS_FUNCTION(name)    \
  int name##_body(OSK_vm* vm); \
  int name(OSK_vm* vm) {       \
    run_pending(vm);           \
    return name##_body(vm);    \
  }                            \
  int name##_body(OSK_vm* vm)

PHYS_FUNCTION(advance) {
  OSK_value* v = osk_arg(vm, 0);
  // Advance takes a space or a single body; anything else is XWRONGTYPE.
  if (is(v, phys_state.space_class)) return code_of(phys_advance_space(static_cast<SpaceObject*>(v->object)->space));
  if (is(v, phys_state.body_class)) return code_of(phys_advance_body(static_cast<BodyObject*>(v->object)->body));
  return XWRONGTYPE;
}

PHYS_FUNCTION(tween) {
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  phys_tween(s, real_arg(vm, 1));
  return XNONE;
}

// The walks over one space: the space argument, then the walk.
template <int (*walk)(PhysSpace*)>
int space_walk(OSK_vm* vm) {
  // Template walks are not wrapped by PHYS_FUNCTION, so each runs the waiting Cleanup calls
  // itself.
  run_pending(vm);
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  return code_of(walk(s));
}

template <int (*walk)(PhysSpace*, uint32_t)>
int masked_walk(OSK_vm* vm) {
  run_pending(vm);
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  return code_of(walk(s, bits_of(osk_arg(vm, 1))));
}

// Adapts phys_clean, which returns nothing, to the signature space_walk needs.
int clean(PhysSpace* s) {
  phys_clean(s);
  return kPhysOk;
}

PHYS_FUNCTION(kill) {
  PhysBody* b;
  if (int code = body_arg(vm, 0, &b)) return code;
  return code_of(phys_kill(b));
}

PHYS_FUNCTION(velocity) {
  PhysBody* b;
  if (int code = body_arg(vm, 0, &b)) return code;
  // The angular velocity is optional and defaults to 0.
  phys_velocity(b, real_arg(vm, 1), real_arg(vm, 2), vm->argc > 3 ? real_arg(vm, 3) : 0);
  return XNONE;
}

// Force(body, a, b), ForceRel(body, a, b): two numbers after the body.
template <void (*apply)(PhysBody*, double, double)>
int force2(OSK_vm* vm) {
  PhysBody* b;
  if (int code = body_arg(vm, 0, &b)) return code;
  apply(b, real_arg(vm, 1), real_arg(vm, 2));
  return XNONE;
}

template <void (*apply)(PhysBody*, double, double, double, double)>
int force4(OSK_vm* vm) {
  PhysBody* b;
  if (int code = body_arg(vm, 0, &b)) return code;
  apply(b, real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4));
  return XNONE;
}

PHYS_FUNCTION(first_constraint) {
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  // The result is a new reference to the constraint's object, or nil when the space has no usable
  // constraint.
  PhysConstraint* c = phys_first_constraint(s);
  *osk_result(vm) = osk_nil();
  if (c) {
    osk_object_retain(static_cast<OSK_object*>(c->user));
    *osk_result(vm) = osk_objref(static_cast<OSK_object*>(c->user));
  }
  return XNONE;
}

PHYS_FUNCTION(next_constraint) {
  OSK_value* v = osk_arg(vm, 0);
  if (!is(v, phys_state.constraint_class)) return XWRONGTYPE;
  // nil after the last usable constraint, or when the given one is unlinked.
  PhysConstraint* c = phys_next_constraint(static_cast<ConstraintObject*>(v->object)->constraint);
  *osk_result(vm) = osk_nil();
  if (c) {
    osk_object_retain(static_cast<OSK_object*>(c->user));
    *osk_result(vm) = osk_objref(static_cast<OSK_object*>(c->user));
  }
  return XNONE;
}

PHYS_FUNCTION(init_z) {
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  return code_of(phys_init_z(s, osk_value_to_int(osk_arg(vm, 1)), osk_value_to_int(osk_arg(vm, 2)), real_arg(vm, 3)));
}

PHYS_FUNCTION(set_z) {
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  return code_of(phys_set_z(s, real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3)));
}

PHYS_FUNCTION(get_z) {
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  *osk_result(vm) = osk_real(phys_get_z(s, real_arg(vm, 1), real_arg(vm, 2)));
  return XNONE;
}

PHYS_FUNCTION(test_line_z) {
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  double d;
  if (phys_test_line_z(s, real_arg(vm, 1), real_arg(vm, 2), real_arg(vm, 3), real_arg(vm, 4), real_arg(vm, 5), &d)) {
    *osk_result(vm) = osk_real(d);
  } else {
    // On a miss the seventh argument, the caller's default, is returned as it is.
    osk_value_copy(osk_result(vm), osk_arg(vm, 6));
  }
  return XNONE;
}

// FindFirst and FindNext: from a space's first body, or after a body.
PHYS_FUNCTION(find) {
  OSK_value* from = osk_arg(vm, 0);
  PhysSpace* s = nullptr;
  PhysBody* after = nullptr;
  if (is(from, phys_state.space_class)) {
    s = static_cast<SpaceObject*>(from->object)->space;
  } else if (is(from, phys_state.body_class)) {
    after = static_cast<BodyObject*>(from->object)->body;
    // A body whose space is gone leaves s null, so the result is nil.
    s = after->space;
  } else {
    return XWRONGTYPE;
  }
  // The mask defaults to all bits and the flags to both view states.
  uint32_t mask = vm->argc > 1 ? bits_of(osk_arg(vm, 1)) : ~0u;
  int32_t flags = vm->argc > 2 ? osk_value_to_int(osk_arg(vm, 2)) : kPhysInView | kPhysOutOfView;
  put_body(vm, s ? phys_find(s, after, mask, flags) : nullptr);
  return XNONE;
}

PHYS_FUNCTION(find_at) {
  PhysSpace* s;
  if (int code = space_arg(vm, 0, &s)) return code;
  // The mask is the optional fourth argument and defaults to all bits.
  uint32_t mask = vm->argc > 3 ? bits_of(osk_arg(vm, 3)) : ~0u;
  put_body(vm, phys_find_at(s, real_arg(vm, 1), real_arg(vm, 2), mask));
  return XNONE;
}

// Vector helpers -----------------------------------------------------------------------------

struct Position {
  double x, y, a;
};

// The key is read through osk_getindex, so an object's getindex metamethod answers; the value is
// converted, then released.
int member(OSK_object* o, OSK_string* key, double* out) {
  OSK_value k = osk_strval(key);
  OSK_value v = osk_nil();
  if (int code = osk_getindex(o, &k, &v)) return code;
  *out = osk_value_to_real(&v);
  osk_value_release(&v);
  return XNONE;
}

// A position from a body, a vector_d or any object with cx, cy (and ca).
int position_arg(OSK_vm* vm, int i, bool angle, Position* p) {
  *p = Position{0, 0, 0};
  OSK_value* v = osk_arg(vm, i);
  if (!osk_is_object(v)) return XNEEDOBJECT;
  OSK_object* o = v->object;
  if (is(v, phys_state.body_class)) {
    const double* c = static_cast<BodyObject*>(o)->body->c;
    *p = Position{c[0], c[1], c[2]};
    return XNONE;
  }
  if (o->classid == CVECTOR_D) {
    auto* vec = static_cast<OSK_vector*>(o);
    if (vec->length < (angle ? 3 : 2)) return XHIGHINDEX;
    const auto* d = static_cast<const double*>(vec->data);
    *p = Position{d[0], d[1], angle ? d[2] : 0};
    return XNONE;
  }
  if (int code = member(o, phys_state.key_cx, &p->x)) return code;
  if (int code = member(o, phys_state.key_cy, &p->y)) return code;
  return angle ? member(o, phys_state.key_ca, &p->a) : XNONE;
}

// Rotates (x, y) by a radians counter-clockwise into a new 2-element vector_d, e.g. (1, 0) by pi/2
// gives (0, 1) up to rounding.
int rotate(OSK_vm* vm) {
  double x = real_arg(vm, 0), y = real_arg(vm, 1), a = real_arg(vm, 2);
  OSK_vector* v = osk_vector_new(vm, CVECTOR_D, 2);
  if (!v) return XMEMORY;
  auto* d = static_cast<double*>(v->data);
  d[0] = x * std::cos(a) - y * std::sin(a);
  d[1] = x * std::sin(a) + y * std::cos(a);
  *osk_result(vm) = osk_objref(v);
  return XNONE;
}

// The dot product of (x1, y1) and (x2, y2).
int dot(OSK_vm* vm) {
  *osk_result(vm) = osk_real(real_arg(vm, 0) * real_arg(vm, 2) + real_arg(vm, 1) * real_arg(vm, 3));
  return XNONE;
}

// The cross product's z: x1 y2 - y1 x2.
int cross(OSK_vm* vm) {
  *osk_result(vm) = osk_real(real_arg(vm, 0) * real_arg(vm, 3) - real_arg(vm, 1) * real_arg(vm, 2));
  return XNONE;
}

// Distance and Direction: two positions.
template <double (*measure)(const Position&, const Position&)>
int two_positions(OSK_vm* vm) {
  Position p, q;
  if (int code = position_arg(vm, 0, false, &p)) return code;
  if (int code = position_arg(vm, 1, false, &q)) return code;
  *osk_result(vm) = osk_real(measure(p, q));
  return XNONE;
}

double distance(const Position& p, const Position& q) { return std::hypot(p.x - q.x, p.y - q.y); }
// The angle from p towards q, from atan2.
double direction(const Position& p, const Position& q) { return std::atan2(q.y - p.y, q.x - p.x); }

// Arguments: position one, a local point x and y, position two, a local point x and y; each local
// point is rotated by its position's angle and added to it before measuring.
int point_distance(OSK_vm* vm) {
  Position p, q;
  if (int code = position_arg(vm, 0, true, &p)) return code;
  if (int code = position_arg(vm, 3, true, &q)) return code;
  auto world = [](const Position& at, double px, double py, double* wx, double* wy) {
    *wx = at.x + px * std::cos(at.a) - py * std::sin(at.a);
    *wy = at.y + px * std::sin(at.a) + py * std::cos(at.a);
  };
  double x1, y1, x2, y2;
  world(p, real_arg(vm, 1), real_arg(vm, 2), &x1, &y1);
  world(q, real_arg(vm, 4), real_arg(vm, 5), &x2, &y2);
  *osk_result(vm) = osk_real(std::hypot(x1 - x2, y1 - y2));
  return XNONE;
}

// Mass times (r1 squared plus r2 squared) over 2, e.g. mass 2 with radii 1 and 3 gives 10.
int circle_inertia(OSK_vm* vm) {
  double r1 = real_arg(vm, 1), r2 = real_arg(vm, 2);
  *osk_result(vm) = osk_real(real_arg(vm, 0) * 0.5 * (r1 * r1 + r2 * r2));
  return XNONE;
}

// Mass times r squared over 2, e.g. mass 4 and radius 3 give 18.
int disk_inertia(OSK_vm* vm) {
  double r = real_arg(vm, 1);
  *osk_result(vm) = osk_real(real_arg(vm, 0) * 0.5 * r * r);
  return XNONE;
}

// Registration --------------------------------------------------------------------------------

const OSK_cfuncdef kFunctions[] = {
    {"Advance", 0, 1, 0, advance},
    {"Tween", 0, 2, 0, tween},
    {"Frame", 0, 1, 0, space_walk<phys_frame>},
    {"Collide", 0, 1, 0, space_walk<phys_collide>},
    {"RenderShadows", 0, 2, 0, masked_walk<phys_render_shadows>},
    {"Render", 0, 2, 0, masked_walk<phys_render>},
    {"Kill", 0, 1, 0, kill},
    {"KillAll", 0, 1, 0, space_walk<phys_kill_all>},
    {"Clean", 0, 1, 0, space_walk<clean>},
    {"Velocity", 0, 3, 1, velocity},
    {"Force", 0, 3, 0, force2<phys_force>},
    {"ForceAt", 0, 5, 0, force4<phys_force_at>},
    {"ForceAtV", 0, 5, 0, force4<phys_force_at_v>},
    {"ForceRel", 0, 3, 0, force2<phys_force_rel>},
    {"ForceAtRel", 0, 5, 0, force4<phys_force_at_rel>},
    {"ApplyConstraints", 0, 1, 0, space_walk<phys_apply_constraints>},
    {"FirstConstraint", 1, 1, 0, first_constraint},
    {"NextConstraint", 1, 1, 0, next_constraint},
    {"InitZ", 0, 4, 0, init_z},
    {"SetZ", 0, 4, 0, set_z},
    {"GetZ", 1, 3, 0, get_z},
    {"CollideZ", 0, 2, 0, masked_walk<phys_collide_z>},
    {"TestLineZ", 1, 7, 0, test_line_z},
    {"Rotate", 1, 3, 0, rotate},
    {"Dot", 1, 4, 0, dot},
    {"Cross", 1, 4, 0, cross},
    {"Distance", 1, 2, 0, two_positions<distance>},
    {"PointDistance", 1, 6, 0, point_distance},
    {"Direction", 1, 2, 0, two_positions<direction>},
    {"FindFirst", 1, 1, 2, find},
    {"FindNext", 1, 1, 2, find},
    {"FindAt", 1, 3, 1, find_at},
    {"CircleInertia", 1, 3, 0, circle_inertia},
    {"DiskInertia", 1, 2, 0, disk_inertia},
};

// MAXSHADOWDIST is exported truncated to an integer.
const OSK_constant kConstants[] = {
    {"MAXSHADOWDIST", static_cast<int32_t>(kPhysMaxShadowDist)},
    {"RESPONSE", kPhysResponse},
    {"ZRESPONSE", kPhysZResponse},
    {"DEFAULT_BODY_FLAGS", kPhysDefaultFlags},
    {"DAMPEDSPRING", kPhysDampedSpring},
    {nullptr, 0},
};

// Waiting Cleanup calls are dropped with their references released and not run; class ids go back
// to -1 so that is() matches nothing.
void clear_state() {
  for (BodyObject* b : phys_state.pending_cleanup) osk_object_release(b);
  phys_state.pending_cleanup.clear();
  for (OSK_table** t : {&phys_state.space_fields, &phys_state.body_fields, &phys_state.constraint_fields}) {
    if (*t) osk_object_release(*t);
    *t = nullptr;
  }
  for (OSK_string** s : {&phys_state.key_cx, &phys_state.key_cy, &phys_state.key_ca}) {
    if (*s) osk_object_release(*s);
    *s = nullptr;
  }
  phys_state.space_class = phys_state.body_class = phys_state.constraint_class = -1;
  phys_state.open = false;
}

// Unloading is refused unless the runtime is closing.
int unload(OSK_module*, int closing, void*) {
  if (!closing) return XREFUSE;
  clear_state();
  return XNONE;
}

struct ClassSpec {
  const char* name;
  OSK_construct construct;
  OSK_destruct destruct;
  OSK_metamethod get, set;
  int32_t* id;
};

// Class ids are recorded as each class is exported; a failure part way returns false and leaves
// the later ids at -1.
bool export_all(OSK_module* m) {
  const ClassSpec classes[] = {
      {"physspace", space_construct, space_destruct, space_getindex, space_setindex, &phys_state.space_class},
      {"physbody", body_construct, body_destruct, body_getindex, body_setindex, &phys_state.body_class},
      {"physconstraint", constraint_construct, constraint_destruct, constraint_getindex, constraint_setindex,
       &phys_state.constraint_class},
  };
  for (const ClassSpec& c : classes) {
    OSK_classdef* def = osk_export_class(m, c.name, -1, c.construct, c.destruct, nullptr);
    if (!def) return false;
    osk_set_metamethod(def, MM::GETINDEX, c.get);
    osk_set_metamethod(def, MM::SETINDEX, c.set);
    *c.id = def->id;
  }
  if (!osk_export_cfunctions(m, kFunctions)) return false;
  return osk_export_constants(m, kConstants) == XNONE;
}

}  // namespace

// A second init while the module is open is refused.
int physicsbase_module_init(OSK_vm* vm) {
  if (phys_state.open) return XDEVICEOPENED;
  OSK_module* m = osk_create_module(vm, "physicsbase", unload, &phys_state);
  if (!m) return XMODULEINIT;
  // Clears any state left by an earlier failed init before the strings and tables are made again.
  clear_state();
  phys_state.key_cx = osk_string_new(vm, "cx");
  phys_state.key_cy = osk_string_new(vm, "cy");
  phys_state.key_ca = osk_string_new(vm, "ca");
  phys_state.space_fields = make_fields(vm, kSpaceFields);
  phys_state.body_fields = make_fields(vm, kBodyFields);
  phys_state.constraint_fields = make_fields(vm, kConstraintFields);
  bool ok = phys_state.key_cx && phys_state.key_cy && phys_state.key_ca && phys_state.space_fields &&
            phys_state.body_fields && phys_state.constraint_fields;
  int answer = ok ? XNONE : XMEMORY;
  // Exporting runs only when every string and table was made.
  if (ok && !export_all(m)) answer = XMODULEINIT;
  // The module is in the module table either way: its unload runs when the
  // runtime closes and finds the state consistent.
  phys_state.open = answer == XNONE;
  // Drops the local reference to the module once its setup has run.
  osk_release(m);
  return answer;
}
