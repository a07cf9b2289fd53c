// Spaces and bodies: creation, references, killing and the deferred sweep,
// the integrator, forces, drawing positions and the walks that call back.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "physics_internal.h"

namespace {

// Default half-width of the view, so a new space treats nearly every body as in view until its
// bounds are set.
constexpr double kViewLimit = 1e10;

struct View {
  float xmin, xmax, ymin, ymax;
};

// The vxmin..vymax bounds are relative to the view origin (vx, vy). For example, vx=100, vxmin=-50
// and vxmax=50 give x from 50 to 150.
View view_of(const PhysSpace* s) {
  return View{static_cast<float>(s->vx + s->vxmin), static_cast<float>(s->vx + s->vxmax),
              static_cast<float>(s->vy + s->vymin), static_cast<float>(s->vy + s->vymax)};
}

// A body passes if its drawn position i, widened by g on each side, overlaps the rectangle, and
// touching counts. With xmax=150, i[0]=155 and g=6, 149 is not above 150, so the body is in view.
bool in_view(const View& w, const PhysBody* b, float g) {
  return !(b->i[0] - g > w.xmax || w.xmin > b->i[0] + g || b->i[1] - g > w.ymax || w.ymin > b->i[1] + g);
}

// Pushes onto the head of the space's doubly linked member list in O(1). A body must not be linked
// twice.
void member_link(PhysSpace* s, PhysBody* b) {
  b->member_prev = nullptr;
  b->member_next = s->members;
  if (s->members) s->members->member_prev = b;
  s->members = b;
}

// A head node has no prev, so the space's head moves instead. An unlinked body, with both pointers
// null, is left unchanged.
void member_unlink(PhysBody* b) {
  PhysSpace* s = b->space;
  if (b->member_prev) b->member_prev->member_next = b->member_next;
  else if (s && s->members == b) s->members = b->member_next;
  if (b->member_next) b->member_next->member_prev = b->member_prev;
  b->member_prev = b->member_next = nullptr;
}

}  // namespace

// References ------------------------------------------------------------------

void phys_body_retain(PhysBody* b) {
  // When hooks exist they own the count entirely and refs is not touched.
  if (b->hooks) b->hooks->retain(b);
  else b->refs++;
}

// Only the refs path frees here; with hooks, the hook decides when the body goes.
void phys_body_release(PhysBody* b) {
  if (b->hooks) b->hooks->release(b);
  else if (--b->refs == 0) phys_body_destroy(b);
}

// Nothing runs unless the body's bit for this kind is set and a call hook exists. The retain keeps
// the body alive if the callback drops the last other reference.
int phys_call(PhysBody* b, PhysCallback kind, PhysBody* other, double x, double y, double z) {
  if (!(b->callbacks & (1u << kind)) || !b->hooks || !b->hooks->call) return kPhysOk;
  PhysCall call{kind, b, other, nullptr, x, y, z};
  phys_body_retain(b);
  int code = b->hooks->call(call);
  phys_body_release(b);
  return code;
}

// Constraint compaction waits until the outermost walk ends.
PhysWalk::~PhysWalk() {
  if (--s->walks == 0) phys_compact_constraints(s);
}

// Spaces ------------------------------------------------------------------------

PhysSpace* phys_space_create(const PhysHooks* hooks, void* user) {
  auto* s = new (std::nothrow) PhysSpace{};
  if (!s) return nullptr;
  // 1 selects averaged-velocity stepping in advance; outputmode 3 blends both estimates in
  // phys_tween.
  s->integration = 1;
  s->outputmode = 3;
  s->vxmin = s->vymin = -kViewLimit;
  s->vxmax = s->vymax = kViewLimit;
  s->hooks = hooks;
  s->user = user;
  return s;
}

// Constraints are detached first, then every body loses its space pointer, so phys_kill below does
// not touch active or clean on a space being freed.
void phys_space_destroy(PhysSpace* s) {
  for (PhysConstraint* c : s->constraints) {
    if (!c) continue;
    phys_unlink_constraint(c);
    c->space = nullptr;
  }
  s->constraints.clear();
  for (PhysBody* b = s->members; b;) {
    PhysBody* next = b->member_next;
    b->member_prev = b->member_next = nullptr;
    b->space = nullptr;
    b = next;
  }
  s->members = nullptr;
  // The list keeps its references while the callbacks run, so the bodies
  // they are given stay whole; a Cleanup cannot reach this space any more.
  std::vector<PhysBody*> bodies;
  bodies.swap(s->bodies);
  for (PhysBody* b : bodies) {
    // linked=0 makes phys_find reject these bodies as a cursor.
    b->linked = 0;
    b->index = -1;
    phys_kill(b);
  }
  // Releases follow all kills, so every Cleanup has run before any body can be freed.
  for (PhysBody* b : bodies) phys_body_release(b);
  phys_grid_free(s->grid);
  delete[] s->zmap;
  delete s;
}

// Bodies -------------------------------------------------------------------------

PhysBodyDef phys_default_body_def(double x) { return PhysBodyDef{x, 0, 1, 1, 1, 0}; }

// The reciprocal check also rejects 0, negatives, NaN and tiny subnormals like 1e-320, whose
// reciprocal overflows. Infinity passes and gives an inverse of 0, an immovable body.
bool phys_valid_mass(double m) { return m > 0 && std::isfinite(1 / m); }

// Exactly one bit must be set: 8&7=0 passes, 6&5=4 fails, and 0 fails.
bool phys_valid_group(uint32_t g) { return g != 0 && (g & (g - 1)) == 0; }

int phys_body_create(PhysSpace* s, const PhysBodyDef& def, void* user, PhysBody** out) {
  if (!phys_valid_mass(def.m) || !phys_valid_mass(def.mi) || std::isnan(def.r)) return kPhysBadArgument;
  PhysBody* b = phys_append(s->bodies);
  if (!b) return kPhysNoMemory;
  b->c[0] = b->prev[0] = b->i[0] = def.x;
  b->c[1] = b->prev[1] = b->i[1] = def.y;
  b->r = def.r;
  b->inv_mass[0] = b->inv_mass[1] = 1 / def.m;
  b->inv_moment = 1 / def.mi;
  b->group = def.group;
  b->flags = kPhysDefaultFlags;
  b->linked = 1;
  // index always equals the body's slot in bodies; phys_clean rewrites it after compaction.
  b->index = static_cast<int32_t>(s->bodies.size() - 1);
  b->space = s;
  b->hooks = s->hooks;
  b->user = user;
  member_link(s, b);
  phys_body_retain(b);  // the list's
  // epoch is bumped on every change to bodies or positions.
  s->active++;
  s->epoch++;
  *out = b;
  return kPhysOk;
}

void phys_body_destroy(PhysBody* b) {
  if (b->space && !b->dead) {
    // Every live body is in a list that holds it; reaching here means a
    // reference was dropped that nobody held.
    printf("WARNING: Physics body %p destroyed while active!\n", static_cast<void*>(b));
    b->space->active--;
    b->dead = 1;
  }
  member_unlink(b);
  delete b;
}

int phys_body_set_mass(PhysBody* b, double m) {
  if (!phys_valid_mass(m)) return kPhysBadArgument;
  b->inv_mass[0] = b->inv_mass[1] = 1 / m;
  return kPhysOk;
}

int phys_body_set_moment(PhysBody* b, double mi) {
  if (!phys_valid_mass(mi)) return kPhysBadArgument;
  b->inv_moment = 1 / mi;
  return kPhysOk;
}

int phys_body_set_radius(PhysBody* b, double r) {
  if (std::isnan(r)) return kPhysBadArgument;
  b->r = r;
  phys_body_moved(b);
  return kPhysOk;
}

void phys_body_moved(PhysBody* b) {
  if (b->space) b->space->epoch++;
}

// Killing and the sweep -------------------------------------------------------------

int phys_kill(PhysBody* b) {
  // Killing twice is harmless and Cleanup runs once. The body stays in bodies until phys_clean
  // sweeps it.
  if (b->dead) return kPhysOk;
  if (b->space) {
    b->space->active--;
    b->space->clean = 1;
  }
  b->dead = 1;
  return phys_call(b, kPhysCleanup);
}

int phys_kill_all(PhysSpace* s) {
  // size() is reread each turn, so bodies added by Cleanup callbacks are killed too. Every body is
  // visited, and the last nonzero code is returned.
  PhysWalk walk(s);
  int last = kPhysOk;
  for (size_t k = 0; k < s->bodies.size(); k++) {
    if (int code = phys_kill(s->bodies[k])) last = code;
  }
  return last;
}

void phys_clean(PhysSpace* s) {
  // Skipping while a walk runs keeps indices and the vector stable for it.
  if (s->walks > 0) return;  // the next Clean does it
  if (s->clean) {
    for (PhysConstraint* c : s->constraints) {
      if (c && (!c->a || c->a->dead || c->b->dead)) phys_unlink_constraint(c);
    }
    s->clean = 0;
    phys_compact_constraints(s);
  }
  std::vector<PhysBody*> gone;
  size_t kept = 0;
  // Compaction keeps order: [A, dead B, C] becomes [A, C], with C's index now 1.
  for (PhysBody* b : s->bodies) {
    if (b->dead) {
      b->linked = 0;
      b->index = -1;
      gone.push_back(b);
    } else {
      b->index = static_cast<int32_t>(kept);
      s->bodies[kept++] = b;
    }
  }
  s->bodies.resize(kept);
  if (!gone.empty()) s->epoch++;
  // Released once the list is whole again: a body's going can run scripts.
  for (PhysBody* b : gone) phys_body_release(b);
}

// Integration ----------------------------------------------------------------------

double phys_clamp_speed(double v) { return std::clamp(v, -kPhysMaxSpeed, kPhysMaxSpeed); }

// For each of x, y and angle: dv = force times inverse mass, minus u*v damping, minus cd*|v|*v
// drag. With v=2, f=1, w=1, u=0.25 and cd=0, dv=0.5 and v=2.5. Mode 1 moves c by 2.25, the
// average; other modes move it by 2.5. Forces act for one step, then are zeroed.
static void advance(PhysBody* b, int32_t integration) {
  const double w[3] = {b->inv_mass[0], b->inv_mass[1], b->inv_moment};
  for (int k = 0; k < 3; k++) {
    // prev is what phys_tween interpolates from.
    b->prev[k] = b->c[k];
    double before = b->v[k];
    double dv = (b->f[k] + b->rf[k]) * w[k] - b->u[k] * before - std::fabs(before) * before * b->cd[k];
    b->v[k] = phys_clamp_speed(before + dv);
    b->c[k] += integration == 1 ? (b->v[k] + before) * 0.5 : b->v[k];
    b->f[k] = b->rf[k] = 0;
  }
}

int phys_advance_space(PhysSpace* s) {
  for (PhysBody* b : s->bodies) {
    if (!b->dead) advance(b, s->integration);
  }
  s->epoch++;
  return kPhysOk;
}

int phys_advance_body(PhysBody* b) {
  // A body outlives its space when the space is destroyed first.
  if (!b->space) return kPhysClosed;
  if (b->dead) return kPhysOk;
  advance(b, b->space->integration);
  b->space->epoch++;
  return kPhysOk;
}

// NaN becomes 0 and t is clamped to [0,1]. With prev=0, c=10, v=10 and t=0.5, modes 1, 2 and 3
// give 5, 15 and 10. Unswept dead bodies are updated too.
void phys_tween(PhysSpace* s, double t) {
  float tf = static_cast<float>(std::isnan(t) ? 0 : std::clamp(t, 0.0, 1.0));
  double t1 = 1.0 - static_cast<double>(tf);
  for (PhysBody* b : s->bodies) {
    for (int k = 0; k < 3; k++) {
      double from_previous = b->prev[k] * t1 + b->c[k] * tf;
      double ahead = b->c[k] + b->v[k] * tf;
      switch (s->outputmode) {
        case 1: b->i[k] = from_previous; break;
        case 2: b->i[k] = ahead; break;
        case 3: b->i[k] = (ahead + from_previous) * 0.5; break;
        default: b->i[k] = b->c[k]; break;
      }
    }
  }
}

int phys_frame(PhysSpace* s) {
  PhysWalk walk(s);
  for (size_t k = 0; k < s->bodies.size(); k++) {
    PhysBody* b = s->bodies[k];
    if (b->dead) continue;
    // The first nonzero code stops the walk and the remaining bodies get no Frame.
    if (int code = phys_call(b, kPhysFrame)) return code;
  }
  return kPhysOk;
}

// Forces ------------------------------------------------------------------------------

void phys_velocity(PhysBody* b, double angle, double speed, double va) {
  // Adds to velocity rather than setting it.
  b->v[0] += std::cos(angle) * speed;
  b->v[1] += std::sin(angle) * speed;
  b->v[2] += va;
}

// Arguments are (magnitude, angle); phys_force_rel takes (angle, magnitude).
void phys_force(PhysBody* b, double magnitude, double angle) {
  b->f[0] += std::cos(angle) * magnitude;
  b->f[1] += std::sin(angle) * magnitude;
}

// The angle is relative to the body's rotation c[2].
void phys_force_rel(PhysBody* b, double angle, double magnitude) { phys_force(b, magnitude, b->c[2] + angle); }

void phys_force_at(PhysBody* b, double px, double py, double angle, double magnitude) {
  double fx = magnitude * std::cos(angle), fy = magnitude * std::sin(angle);
  b->f[0] += fx;
  b->f[1] += fy;
  // Torque is the cross product of offset and force. Offset (1,0) with magnitude 2 at angle pi/2
  // gives torque 2.
  b->f[2] += px * fy - py * fx;
}

void phys_force_at_v(PhysBody* b, double px, double py, double fx, double fy) {
  b->f[0] += fx;
  b->f[1] += fy;
  b->f[2] += fy * px - fx * py;
}

void phys_force_at_rel(PhysBody* b, double px, double py, double angle, double magnitude) {
  double theta = b->c[2], ct = std::cos(theta), st = std::sin(theta);
  // The local offset is rotated by the body's angle into world axes before applying.
  phys_force_at(b, px * ct - py * st, px * st + py * ct, theta + angle, magnitude);
}

// Queries and drawing ---------------------------------------------------------------

PhysBody* phys_find(PhysSpace* s, PhysBody* after, uint32_t mask, int32_t flags) {
  bool want_in = flags & kPhysInView, want_out = flags & kPhysOutOfView;
  // Flags must ask for in-view, out-of-view or both.
  if (mask == 0 || (!want_in && !want_out)) return nullptr;
  size_t start = 0;
  if (after) {
    // after is a cursor: the scan resumes past its index. Killed but unswept bodies still work as
    // cursors.
    if (!after->linked || after->space != s) return nullptr;
    start = static_cast<size_t>(after->index) + 1;
  }
  View w = view_of(s);
  for (size_t k = start; k < s->bodies.size(); k++) {
    PhysBody* b = s->bodies[k];
    if (b->dead || !(b->group & mask)) continue;
    // When both are wanted, the view test is skipped; otherwise the margin is 1.5 times the
    // radius.
    if (!(want_in && want_out)) {
      bool seen = in_view(w, b, static_cast<float>(b->r * 1.5));
      if (seen != want_in) continue;
    }
    return b;
  }
  return nullptr;
}

PhysBody* phys_find_at(PhysSpace* s, double x, double y, uint32_t mask) {
  for (PhysBody* b : s->bodies) {
    if (b->dead || !(b->group & mask)) continue;
    double dx = x - b->c[0], dy = y - b->c[1];
    // Uses the physics position c, not the drawn i. The edge counts, and the first match in list
    // order wins.
    if (dx * dx + dy * dy <= b->r * b->r) return b;
  }
  return nullptr;
}

static int render_walk(PhysSpace* s, uint32_t mask, PhysCallback kind, View w) {
  PhysWalk walk(s);
  for (size_t k = 0; k < s->bodies.size(); k++) {
    PhysBody* b = s->bodies[k];
    if (b->dead || !(b->callbacks & (1u << kind)) || !(b->group & mask)) continue;
    // Render uses 1.5 times the radius as margin; shadows use shadowr.
    float margin = kind == kPhysRender ? static_cast<float>(b->r * 1.5) : static_cast<float>(b->shadowr);
    if (!in_view(w, b, margin)) continue;
    if (int code = phys_call(b, kind)) return code;
  }
  return kPhysOk;
}

int phys_render(PhysSpace* s, uint32_t mask) { return render_walk(s, mask, kPhysRender, view_of(s)); }

int phys_render_shadows(PhysSpace* s, uint32_t mask) {
  View w = view_of(s);
  // Only xmin and ymax are pushed out, by kPhysMaxShadowDist; the other two edges stay.
  w.xmin -= static_cast<float>(kPhysMaxShadowDist);
  w.ymax += static_cast<float>(kPhysMaxShadowDist);
  return render_walk(s, mask, kPhysRenderShadow, w);
}
