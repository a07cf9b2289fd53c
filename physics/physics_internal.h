// What the core's files share and nobody else needs.
#pragma once

#include <new>
#include <vector>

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

// A new zeroed record appended to a list; null when out of memory.
template <class T>
T* phys_append(std::vector<T*>& list) {
  auto* item = new (std::nothrow) T{};
  if (!item) return nullptr;
  try {
    list.push_back(item);
  } catch (const std::bad_alloc&) {
    delete item;
    return nullptr;
  }
  return item;
}

// The push of a closing speed: absorbed while the two approach (the push is
// then also impact energy), returned while they part.
template <class T>
T phys_closing_push(T speed, T mass, float absorb, float give_back, T* energy) {
  T push = speed * mass * (speed > 0 ? absorb : give_back);
  *energy = speed > 0 ? push : 0;
  return push;
}
