// The physics core: round bodies in spaces, a fixed-step integrator, body
// collisions, a byte height map and damped springs. No runtime, no SDL: the
// script glue (physicsbase_module.cpp) hangs its objects on the `user`
// pointers and answers the callbacks through PhysHooks.
//
// Ownership: a space's body list holds a reference to each body, a linked
// constraint holds one to each of its bodies, and a walk holds one to the
// body it stands on while a callback runs. References go through the hooks,
// so that the glue can count them on its script objects; without hooks the
// core counts them on the body itself (PhysBody::refs).
//
// Callbacks run mid-walk. While any walk of a space is in progress the space
// is locked: killing only marks a body and Clean leaves its work for the
// next Clean, so the list a walk stands on keeps its shape (bodies may be
// appended; constraints unlinked mid-walk leave an empty slot).
#pragma once

#include <cstdint>
#include <vector>

struct PhysBody;
struct PhysSpace;
struct PhysConstraint;

// Errors of the core are negative; positive answers are the codes that
// callbacks returned, passed on unchanged.
enum PhysError : int {
  kPhysOk = 0,
  kPhysBadArgument = -1,  // mass, moment or radius not allowed
  kPhysBadValue = -2,     // a group that is not a single bit
  kPhysLowIndex = -3,
  kPhysHighIndex = -4,
  kPhysNoMemory = -5,
  kPhysClosed = -6,  // the body's space is gone
};

enum PhysCallback : int {
  kPhysFrame,
  kPhysHit,
  kPhysHitZ,
  kPhysImpact,
  kPhysRender,
  kPhysRenderShadow,
  kPhysCleanup,
  kPhysCallbackCount,
  kPhysBroken = kPhysCallbackCount,  // a constraint's, not a body's
};

enum : int32_t {
  kPhysResponse = 16,
  kPhysZResponse = 32,
  kPhysDefaultFlags = 48,
  kPhysInView = 256,
  kPhysOutOfView = 512,
  kPhysDampedSpring = 0,
};
constexpr double kPhysMaxShadowDist = 150;
constexpr double kPhysMaxSpeed = 100;

// One callback: which, on what, and its arguments. `other` is null for an
// Impact whose other body has died (or that came from the height map).
struct PhysCall {
  PhysCallback kind;
  PhysBody* body;
  PhysBody* other;
  PhysConstraint* constraint;
  double x, y, z;  // HitZ: the contact point and the ground; Impact: x is the damage
};

struct PhysHooks {
  void (*retain)(PhysBody* body);
  void (*release)(PhysBody* body);  // may destroy the body
  // Runs a callback the body (or constraint) has; 0 or an error code.
  int (*call)(const PhysCall& call);
};

// Components: 0 x, 1 y, 2 angle.
struct PhysBody {
  // Hot: what integration and collisions read (about 250 bytes).
  double c[3];
  double prev[3];
  double v[3];
  double f[3];
  double rf[3];
  double u[3];
  double cd[3];
  double inv_mass[2];  // x and y axes
  double inv_moment;
  double r;
  double z;
  uint32_t group;
  uint32_t hitmask;
  int32_t flags;
  uint8_t dead;
  uint8_t linked;     // in its space's body list
  uint8_t callbacks;  // bit k: the callback PhysCallback k is set
  uint8_t reserved;
  int32_t index;  // position in the list while linked
  // Cold.
  double i[3];
  double shadowr;
  double e;
  PhysSpace* space;       // null once the space is gone
  PhysBody* member_prev;  // every body that names the space, linked or not
  PhysBody* member_next;
  const PhysHooks* hooks;
  int32_t refs;  // used without hooks only
  void* user;
};

struct PhysConstraint {
  PhysSpace* space;  // null once the space is gone
  PhysBody* a;       // null once unlinked
  PhysBody* b;
  int32_t kind;
  int32_t index;  // slot in the space's list; -1 once unlinked
  float maxforce, ax, ay, bx, by, d0, k, k2, kd;
  uint8_t has_broken;
  void* user;
};

struct PhysCollideGrid;

struct PhysSpace {
  std::vector<PhysBody*> bodies;
  std::vector<PhysConstraint*> constraints;  // empty slots while a walk runs
  PhysBody* members;                         // head of the members list
  int32_t clean;
  int32_t integration;
  int32_t outputmode;
  int32_t active;
  int32_t constraint_count;
  int32_t walks;  // walks in progress; structural changes wait for 0
  bool constraints_holey;
  // Grows whenever a body's position or radius may have changed or a body
  // was added, so that a running Collide knows its grid went stale.
  uint64_t epoch;
  PhysCollideGrid* grid;  // kept between Collide calls; null when in use

  double zmapscale;
  uint8_t offmapz;
  int32_t zw, zh;
  uint8_t* zmap;

  float impact_damage_min, overlap_correct_max, impact_absorb, impact_return, impact_damage, overlap_correct,
      impact_absorb_z, impact_return_z, impact_damage_z, overlap_correct_z;
  double vx, vy, vxmin, vymin, vxmax, vymax;

  const PhysHooks* hooks;
  void* user;
};

// Spaces --------------------------------------------------------------------

// Null when out of memory. hooks may be null (references counted in refs).
PhysSpace* phys_space_create(const PhysHooks* hooks, void* user);
// Unlinks the constraints, detaches every body, kills the live ones (their
// Cleanup runs; errors are ignored) and drops the list's references.
void phys_space_destroy(PhysSpace* s);

// Bodies ----------------------------------------------------------------------

struct PhysBodyDef {
  double x, y, r, m, mi;
  uint32_t group;
};
PhysBodyDef phys_default_body_def(double x);
// A live body appended to the space's list, which holds the only reference
// to it: a caller that keeps the body retains it. kPhysBadArgument or
// kPhysNoMemory.
int phys_body_create(PhysSpace* s, const PhysBodyDef& def, void* user, PhysBody** out);
// The last reference went (the glue's destructor, or refs reaching 0).
void phys_body_destroy(PhysBody* b);
void phys_body_retain(PhysBody* b);
void phys_body_release(PhysBody* b);

bool phys_valid_mass(double m);     // above 0 with a finite inverse; infinity allowed
bool phys_valid_group(uint32_t g);  // a single bit
int phys_body_set_mass(PhysBody* b, double m);
int phys_body_set_moment(PhysBody* b, double mi);
int phys_body_set_radius(PhysBody* b, double r);  // NaN refused
// Positions or radii written from outside: a running Collide rebuilds.
void phys_body_moved(PhysBody* b);
inline double phys_body_mass(const PhysBody* b) { return 1 / b->inv_mass[0]; }

// Integration and walks -------------------------------------------------------

int phys_advance_space(PhysSpace* s);
int phys_advance_body(PhysBody* b);  // kPhysClosed once the space is gone
void phys_tween(PhysSpace* s, double t);
int phys_frame(PhysSpace* s);
int phys_kill(PhysBody* b);
int phys_kill_all(PhysSpace* s);
void phys_clean(PhysSpace* s);

void phys_velocity(PhysBody* b, double angle, double speed, double va);
void phys_force(PhysBody* b, double magnitude, double angle);
void phys_force_rel(PhysBody* b, double angle, double magnitude);
void phys_force_at(PhysBody* b, double px, double py, double angle, double magnitude);
void phys_force_at_v(PhysBody* b, double px, double py, double fx, double fy);
void phys_force_at_rel(PhysBody* b, double px, double py, double angle, double magnitude);

// The first live body after `after` (null: from the start) whose group meets
// the mask and whose view state the flags select; null when none, when the
// mask or flags are 0, or when `after` is no longer in the list.
PhysBody* phys_find(PhysSpace* s, PhysBody* after, uint32_t mask, int32_t flags);
PhysBody* phys_find_at(PhysSpace* s, double x, double y, uint32_t mask);
int phys_render(PhysSpace* s, uint32_t mask);
int phys_render_shadows(PhysSpace* s, uint32_t mask);

// Collisions --------------------------------------------------------------------

int phys_collide(PhysSpace* s);
// The same pairs and callbacks as phys_collide, found by testing every pair:
// the reference the grid is checked against.
int phys_collide_all_pairs(PhysSpace* s);
void phys_grid_free(PhysCollideGrid* g);

// Height map ------------------------------------------------------------------

// kPhysNoMemory (the old map stays) for negative sizes or a map too large.
int phys_init_z(PhysSpace* s, int32_t w, int32_t h, double scale);
int phys_set_z(PhysSpace* s, double x, double y, double z);
float phys_get_z(const PhysSpace* s, double x, double y);
int phys_collide_z(PhysSpace* s, uint32_t mask);
// The distance in world units to the first point of the line where the
// ground reaches z; false when there is none (the caller's default applies).
bool phys_test_line_z(const PhysSpace* s, double z, double x0, double y0, double x1, double y1, double* distance);

// Constraints ------------------------------------------------------------------

struct PhysConstraintDef {
  int32_t kind;
  float maxforce, ax, ay, bx, by, d0, k, k2, kd;
};
// Linked at the end of the space's list, holding references to a and b.
// kPhysBadValue for a kind other than kPhysDampedSpring.
int phys_constraint_create(PhysSpace* s, const PhysConstraintDef& def, PhysBody* a, PhysBody* b, void* user,
                           PhysConstraint** out);
void phys_constraint_destroy(PhysConstraint* c);
int phys_apply_constraints(PhysSpace* s);
PhysConstraint* phys_first_constraint(PhysSpace* s);
PhysConstraint* phys_next_constraint(PhysConstraint* c);

// Small helpers shared by the core's files.
double phys_clamp_speed(double v);
