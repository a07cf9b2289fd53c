// What the core's files share and nobody else needs.
#pragma once

#include "physics.h"

// A walk over a space's lists: while one runs, Clean waits and unlinked
// constraints leave holes; the last walk to end closes them.
struct PhysWalk {
  PhysSpace* s;
  explicit PhysWalk(PhysSpace* space) : s(space) { s->walks++; }
  ~PhysWalk();
  PhysWalk(const PhysWalk&) = delete;
  PhysWalk& operator=(const PhysWalk&) = delete;
};

// Runs one of the body's callbacks if it has it, holding the body meanwhile.
int phys_call(PhysBody* b, PhysCallback kind, PhysBody* other = nullptr, double x = 0, double y = 0, double z = 0);

void phys_unlink_constraint(PhysConstraint* c);
// Closes the holes of the constraint list unless a walk runs.
void phys_compact_constraints(PhysSpace* s);
