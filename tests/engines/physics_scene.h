// Fixed physics scenes shared by the core's tests and its benchmark: the
// same seed gives the same scene, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "physics.h"

// n bodies of mixed radii spread at random over a square about the size
// where a third of them touch, all in group 1 and reacting to it.
void phys_scene_crowd(PhysSpace* s, int n, uint32_t seed);

// n bodies moving in a walled box over a bumpy height map, with response
// parameters set and a spring between every tenth body and the next. The
// springs belong to the caller (phys_constraint_destroy).
void phys_scene_box(PhysSpace* s, int n, uint32_t seed, std::vector<PhysConstraint*>* springs);

// One step as a game does it: Advance, Collide, CollideZ, ApplyConstraints.
void phys_scene_step(PhysSpace* s);

// FNV-1a over every body's position and velocity, in list order.
uint64_t phys_scene_hash(const PhysSpace* s);
