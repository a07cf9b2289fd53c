// Damped springs between two bodies. A linked constraint holds a reference
// to each body, so a body of another space, or one swept while the clean
// flag was down, stays allocated as long as a constraint names it.
#include <cmath>

#include "physics_internal.h"

// The kind is checked before anything is allocated, so a refused kind leaves the list and the
// counts unchanged.
int phys_constraint_create(PhysSpace* s, const PhysConstraintDef& def, PhysBody* a, PhysBody* b, void* user,
                           PhysConstraint** out) {
  if (def.kind != kPhysDampedSpring) return kPhysBadValue;
  PhysConstraint* c = phys_append(s->constraints);
  if (!c) return kPhysNoMemory;
  c->space = s;
  c->a = a;
  c->b = b;
  c->kind = def.kind;
  // phys_append has just pushed the record, so its slot is the last one, e.g. a list of 3 before
  // the call gives index 3.
  c->index = static_cast<int32_t>(s->constraints.size() - 1);
  c->maxforce = def.maxforce;
  c->ax = def.ax;
  c->ay = def.ay;
  c->bx = def.bx;
  c->by = def.by;
  c->d0 = def.d0;
  c->k = def.k;
  c->k2 = def.k2;
  c->kd = def.kd;
  c->user = user;
  // These references keep both bodies allocated while the constraint is linked;
  // phys_unlink_constraint drops them.
  phys_body_retain(a);
  phys_body_retain(b);
  // constraint_count counts linked constraints only, so it differs from constraints.size() while
  // holes remain.
  s->constraint_count++;
  *out = c;
  return kPhysOk;
}

// Calling this twice does no harm: index -1 marks an unlinked constraint and returns at once. The
// slot is set to null rather than erased, so a walk over the list keeps valid indices;
// phys_compact_constraints closes the hole later.
void phys_unlink_constraint(PhysConstraint* c) {
  if (c->index < 0) return;
  PhysSpace* s = c->space;
  s->constraints[static_cast<size_t>(c->index)] = nullptr;
  s->constraints_holey = true;
  s->constraint_count--;
  c->index = -1;
  PhysBody* a = c->a;
  PhysBody* b = c->b;
  // The pointers are cleared before the releases because a release may destroy the body.
  c->a = c->b = nullptr;
  if (a) phys_body_release(a);
  if (b) phys_body_release(b);
}

// Each survivor is renumbered to its new slot, e.g. [A, null, B] becomes [A, B] and B's index goes
// from 2 to 1. Nothing moves while a walk runs or when no hole was made.
void phys_compact_constraints(PhysSpace* s) {
  if (s->walks > 0 || !s->constraints_holey) return;
  size_t kept = 0;
  for (PhysConstraint* c : s->constraints) {
    if (!c) continue;
    c->index = static_cast<int32_t>(kept);
    s->constraints[kept++] = c;
  }
  s->constraints.resize(kept);
  s->constraints_holey = false;
}

// A constraint whose space is gone, or that was already unlinked, is only freed.
void phys_constraint_destroy(PhysConstraint* c) {
  if (c->space && c->index >= 0) {
    PhysSpace* s = c->space;
    phys_unlink_constraint(c);
    phys_compact_constraints(s);
  }
  delete c;
}

// b may be null here; only a is required.
static bool usable(const PhysConstraint* c) { return c->a && !c->a->dead && (!c->b || !c->b->dead); }

static PhysConstraint* usable_from(PhysSpace* s, size_t k) {
  for (; k < s->constraints.size(); k++) {
    PhysConstraint* c = s->constraints[k];
    if (c && usable(c)) return c;
  }
  return nullptr;
}

PhysConstraint* phys_first_constraint(PhysSpace* s) { return usable_from(s, 0); }

// The search starts at the slot after c, so holes and constraints with dead bodies are skipped; an
// unlinked c ends the iteration.
PhysConstraint* phys_next_constraint(PhysConstraint* c) {
  if (!c->space || c->index < 0) return nullptr;
  return usable_from(c->space, static_cast<size_t>(c->index) + 1);
}

// The spring's pull along the line between the attachment points, and what
// it does to each body. Returns the force before the Broken test.
static double spring(PhysConstraint* c) {
  PhysBody* a = c->a;
  PhysBody* b = c->b;
  // Each attachment offset is rotated by its body's angle into world axes.
  double ca = std::cos(a->c[2]), sa = std::sin(a->c[2]);
  double cb = std::cos(b->c[2]), sb = std::sin(b->c[2]);
  double lax = c->ax * ca - c->ay * sa, lay = c->ax * sa + c->ay * ca;
  double lbx = c->bx * cb - c->by * sb, lby = c->bx * sb + c->by * cb;
  double dx = (b->c[0] + lbx) - (a->c[0] + lax), dy = (b->c[1] + lby) - (a->c[1] + lay);
  double length = std::sqrt(dx * dx + dy * dy);
  // Coincident attachment points have no direction, so neither body is touched and the force is 0.
  if (length == 0) return 0;
  double nx = dx / length, ny = dy / length;
  // s is the stretch: positive when the spring is longer than its rest length d0.
  double s = length - c->d0;
  double vrx = b->v[0] - lby * b->v[2] - (a->v[0] - lay * a->v[2]);
  double vry = b->v[2] * lbx + b->v[1] - (lax * a->v[2] + a->v[1]);
  // The linear term, a quadratic term that keeps the sign of s, and damping on the relative
  // velocity along the line.
  double force = c->k * s + std::fabs(s) * s * c->k2 + (vrx * nx + vry * ny) * c->kd;
  // The force is clamped to plus or minus the larger of the two masses.
  double limit = std::fmax(phys_body_mass(a), phys_body_mass(b));
  if (force > limit) force = limit;
  else if (force < -limit) force = -limit;
  double fx = nx * force, fy = ny * force;
  a->f[0] += fx;
  a->f[1] += fy;
  // The angle component gets the torque, the cross product of the lever arm and the force.
  a->f[2] += lax * fy - lay * fx;
  b->f[0] -= fx;
  b->f[1] -= fy;
  b->f[2] += lbx * -fy - lby * -fx;
  return force;
}

int phys_apply_constraints(PhysSpace* s) {
  s->clean = 0;
  // While this walk lives, unlinking below leaves holes instead of compacting, so k stays valid.
  PhysWalk walk(s);
  for (size_t k = 0; k < s->constraints.size(); k++) {
    PhysConstraint* c = s->constraints[k];
    if (!c) continue;
    // Constraints whose bodies died are unlinked here, which releases their references to those
    // bodies.
    if (!c->a || c->a->dead || c->b->dead) {
      phys_unlink_constraint(c);
      continue;
    }
    double force = spring(c);
    // Broken runs only when maxforce is non-zero, the clamped force exceeds it and a handler is
    // set; a non-zero code stops the remaining constraints and is returned unchanged.
    if (c->maxforce != 0 && std::fabs(force) > c->maxforce && c->has_broken && s->hooks && s->hooks->call) {
      PhysCall call{kPhysBroken, nullptr, nullptr, c, 0, 0, 0};
      if (int code = s->hooks->call(call)) return code;
    }
  }
  return kPhysOk;
}
