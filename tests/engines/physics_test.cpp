// The physics core without the runtime: integration, queries, collisions,
// the height map, springs, callbacks that kill and sweep mid-walk, and
// determinism hashes of fixed scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "physics.h"
#include "physics_scene.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bodies are named by their user pointer's value, so logs read "Hit 1 2".
intptr_t name(const PhysBody* b) { return b ? reinterpret_cast<intptr_t>(b->user) : 0; }

class Physics : public ::testing::Test {
 protected:
  static inline std::function<int(const PhysCall&)> handler;
  static inline std::vector<std::string> log;
  static void retain(PhysBody* b) { b->refs++; }
  static void release(PhysBody* b) {
    if (--b->refs == 0) phys_body_destroy(b);
  }
  static int call(const PhysCall& c) {
    static const char* const kNames[] = {"Frame",  "Hit",          "HitZ",    "Impact",
                                         "Render", "RenderShadow", "Cleanup", "Broken"};
    std::string line = kNames[c.kind];
    if (c.body) line += " " + std::to_string(name(c.body));
    if (c.kind == kPhysHit || c.kind == kPhysImpact) line += " " + std::to_string(name(c.other));
    log.push_back(line);
    return handler ? handler(c) : 0;
  }
  const PhysHooks hooks{retain, release, call};
  PhysSpace* s = nullptr;
  std::vector<PhysBody*> held;

  void SetUp() override {
    handler = nullptr;
    log.clear();
    s = phys_space_create(&hooks, nullptr);
  }
  void TearDown() override {
    if (s) phys_space_destroy(s);
    for (PhysBody* b : held) release(b);
    handler = nullptr;
  }

  // A body the test holds a reference to, as a script variable would.
  PhysBody* body(double x, double y = 0, double r = 1, double m = 1, uint32_t callbacks = 0) {
    PhysBodyDef def = phys_default_body_def(x);
    def.y = y;
    def.r = r;
    def.m = m;
    PhysBody* b = nullptr;
    EXPECT_EQ(phys_body_create(s, def, reinterpret_cast<void*>(static_cast<intptr_t>(held.size() + 1)), &b), kPhysOk);
    b->callbacks = static_cast<uint8_t>(callbacks);
    retain(b);
    held.push_back(b);
    return b;
  }
};

constexpr uint32_t bit(PhysCallback k) { return 1u << k; }

TEST_F(Physics, IntegrationTrapezoidEulerAndClamp) {
  struct Case {
    int integration;
    double fx, m, v0, want_v, want_x;
  };
  const Case cases[] = {
      {1, 10, 2, 0, 5, 2.5},       {0, 10, 2, 0, 5, 5},   {1, 0, 1, 150, 100, 125},
      {0, 0, 1, -150, -100, -100}, {7, 1, kInf, 3, 3, 3},  // an immovable body keeps its speed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.integration);
    s->integration = c.integration;
    PhysBody* b = body(0, 0, 1, c.m);
    b->f[0] = c.fx;
    b->v[0] = c.v0;
    phys_advance_body(b);
    EXPECT_EQ(b->v[0], c.want_v);
    EXPECT_EQ(b->c[0], c.want_x);
    EXPECT_EQ(b->f[0], 0);
    EXPECT_EQ(b->prev[0], 0);
  }
}

TEST_F(Physics, DampingDragAndAngle) {
  PhysBody* b = body(0);
  b->v[0] = 10;
  b->u[0] = 0.5;
  b->v[1] = -2;
  b->cd[1] = 0.25;
  b->f[2] = 4;
  phys_body_set_moment(b, 2);
  phys_advance_space(s);
  EXPECT_EQ(b->v[0], 5);   // 10 - 0.5 x 10
  EXPECT_EQ(b->v[1], -1);  // -2 + |-2| x 2 x 0.25
  EXPECT_EQ(b->v[2], 2);   // torque 4 over moment 2
}

TEST_F(Physics, MassesAndRadiiRefused) {
  const double bad[] = {0, -1, kNaN, 1e-320, -kInf};
  PhysBody* b = body(0);
  for (double m : bad) {
    SCOPED_TRACE(m);
    PhysBodyDef def = phys_default_body_def(0);
    def.m = m;
    PhysBody* out = nullptr;
    EXPECT_EQ(phys_body_create(s, def, nullptr, &out), kPhysBadArgument);
    def.m = 1;
    def.mi = m;
    EXPECT_EQ(phys_body_create(s, def, nullptr, &out), kPhysBadArgument);
    EXPECT_EQ(phys_body_set_mass(b, m), kPhysBadArgument);
    EXPECT_EQ(phys_body_set_moment(b, m), kPhysBadArgument);
  }
  EXPECT_EQ(phys_body_mass(b), 1);
  EXPECT_EQ(phys_body_set_mass(b, kInf), kPhysOk);
  EXPECT_EQ(b->inv_mass[0], 0);
  EXPECT_EQ(phys_body_set_radius(b, kNaN), kPhysBadArgument);
  EXPECT_EQ(phys_body_set_radius(b, -2), kPhysOk);
  EXPECT_EQ(s->active, 1);
  EXPECT_FALSE(phys_valid_group(0));
  EXPECT_FALSE(phys_valid_group(3));
  EXPECT_TRUE(phys_valid_group(0x80000000u));
}

TEST_F(Physics, TweenModes) {
  PhysBody* b = body(10, 20);
  phys_tween(s, 0.5);  // before any step: where it is
  EXPECT_EQ(b->i[0], 10);
  EXPECT_EQ(b->i[1], 20);
  b->v[0] = 4;
  phys_advance_space(s);  // from 10 to 14 with v 4
  struct Case {
    int mode;
    double t, want;
  };
  const Case cases[] = {{1, 0.5, 12}, {1, 2, 14}, {2, 0.5, 16}, {3, 0.5, 14}, {3, -1, 12}, {0, 0.5, 14}, {9, 1, 14}};
  for (const Case& c : cases) {
    s->outputmode = c.mode;
    phys_tween(s, c.t);
    EXPECT_EQ(b->i[0], c.want) << c.mode << " " << c.t;
  }
}

TEST_F(Physics, KilledBodiesAreSkippedButTweened) {
  PhysBody* a = body(0, 0, 1, 1, bit(kPhysFrame) | bit(kPhysRender) | bit(kPhysCleanup));
  PhysBody* b = body(5, 0, 1, 1, bit(kPhysFrame) | bit(kPhysRender) | bit(kPhysCleanup));
  a->group = b->group = 1;
  EXPECT_EQ(phys_kill(a), kPhysOk);
  EXPECT_EQ(phys_kill(a), kPhysOk);
  EXPECT_EQ(s->active, 1);
  EXPECT_EQ(s->clean, 1);
  a->v[0] = 1;
  phys_advance_space(s);
  EXPECT_EQ(a->c[0], 0);
  a->c[0] = 3;
  phys_tween(s, 1);
  EXPECT_EQ(a->i[0], 3.5);  // c plus half of v
  EXPECT_EQ(phys_find(s, nullptr, ~0u, 768), b);
  EXPECT_EQ(phys_find_at(s, 0, 0, ~0u), nullptr);
  phys_frame(s);
  phys_render(s, ~0u);
  EXPECT_EQ(log, (std::vector<std::string>{"Cleanup 1", "Frame 2", "Render 2"}));
}

TEST_F(Physics, FindFlagsAndView) {
  PhysBody* a = body(0, 0, 2);
  PhysBody* b = body(100, 0, 2);
  PhysBody* c = body(200, 0, 2);
  a->group = 1;
  b->group = 2;
  c->group = 1;
  phys_tween(s, 1);
  s->vxmin = -10;
  s->vxmax = 102;  // b's edge 98 to 102, with margin 3 beyond
  EXPECT_EQ(phys_find(s, nullptr, ~0u, 0), nullptr);
  EXPECT_EQ(phys_find(s, nullptr, 0, 768), nullptr);
  EXPECT_EQ(phys_find(s, nullptr, ~0u, 768), a);
  EXPECT_EQ(phys_find(s, a, ~0u, 768), b);
  EXPECT_EQ(phys_find(s, a, 1, 768), c);
  EXPECT_EQ(phys_find(s, nullptr, ~0u, kPhysOutOfView), c);
  EXPECT_EQ(phys_find(s, a, ~0u, kPhysInView), b);
  EXPECT_EQ(phys_find_at(s, 101.5, 1, ~0u), b);
  EXPECT_EQ(phys_find_at(s, 101.5, 1.5, ~0u), nullptr);
  // A body swept from the list has no "after".
  phys_kill(b);
  phys_clean(s);
  EXPECT_FALSE(b->linked);
  EXPECT_EQ(phys_find(s, b, ~0u, 768), nullptr);
}

TEST_F(Physics, RenderShadowsReachFurtherLeftAndDown) {
  s->vxmin = s->vymin = 0;
  s->vxmax = s->vymax = 100;
  const double where[][2] = {{-149, 50}, {50, 249}, {-152, 50}, {50, 252}, {50, -1}, {101, 50}};
  for (const auto& w : where) body(w[0], w[1], 1, 1, bit(kPhysRender) | bit(kPhysRenderShadow))->group = 1;
  phys_tween(s, 1);
  phys_render_shadows(s, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"RenderShadow 1", "RenderShadow 2"}));
  log.clear();
  phys_render(s, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"Render 5", "Render 6"}));  // within r x 1.5 of the edge
}

// Two bodies of mass 1 at rest overlapping by 0.5.
TEST_F(Physics, CollisionResponseAndCallbacks) {
  PhysBody* a = body(0, 0, 1, 1, bit(kPhysHit) | bit(kPhysImpact));
  PhysBody* b = body(1.5, 0, 1, 1, bit(kPhysHit) | bit(kPhysImpact));
  a->group = 1;
  b->group = 2;
  a->hitmask = 2;
  b->hitmask = 1;
  phys_collide(s);
  EXPECT_EQ(a->rf[0], 0);  // all response parameters 0
  EXPECT_EQ(log, (std::vector<std::string>{"Hit 1 2", "Hit 2 1"}));
  s->overlap_correct = 1;
  s->overlap_correct_max = 10;
  phys_collide(s);
  EXPECT_FLOAT_EQ(a->rf[0], -0.5);
  EXPECT_FLOAT_EQ(b->rf[0], 0.5);
  // Closing at speed 2: impact energy M x I x absorb = 1 x 2 x 1.
  a->rf[0] = b->rf[0] = 0;
  a->v[0] = 2;
  s->impact_absorb = 1;
  s->impact_damage = 1;
  s->impact_damage_min = 0.5;
  log.clear();
  phys_collide(s);
  EXPECT_EQ(log, (std::vector<std::string>{"Impact 1 2", "Impact 2 1", "Hit 1 2", "Hit 2 1"}));
  // A dies in its Impact: B's Impact gets no other body, and no Hit follows.
  handler = [&](const PhysCall& c) { return c.kind == kPhysImpact && c.body == a ? phys_kill(a) : 0; };
  log.clear();
  phys_collide(s);
  EXPECT_EQ(log, (std::vector<std::string>{"Impact 1 2", "Impact 2 0"}));
}

TEST_F(Physics, CollisionEdgeBodies) {
  s->overlap_correct = 1;
  s->overlap_correct_max = 10;
  s->impact_absorb = s->impact_damage = 1;
  // Coincident bodies are pushed apart along x; immovable pairs not at all.
  PhysBody* a = body(0, 0, 1, 1, bit(kPhysImpact));
  PhysBody* b = body(0, 0, 1, 1, bit(kPhysImpact));
  PhysBody* c = body(10, 0, 1, kInf, bit(kPhysImpact));
  PhysBody* d = body(10.5, 0, 1, kInf, bit(kPhysImpact));
  PhysBody* e = body(20, 0, -1, 1, bit(kPhysHit));  // a negative radius touches nothing
  PhysBody* f = body(20, 0, -1, 1, bit(kPhysHit));
  for (PhysBody* x : {a, b, c, d, e, f}) x->group = x->hitmask = 1;
  c->v[0] = 5;
  phys_collide(s);
  EXPECT_EQ(a->rf[0], -2);
  EXPECT_EQ(a->rf[1], 0);
  EXPECT_EQ(b->rf[0], 2);
  EXPECT_EQ(c->rf[0], 0);
  EXPECT_EQ(d->rf[0], 0);
  EXPECT_TRUE(log.empty());
  (void)e;
  (void)f;
}

// Grid and plain loop agree pair for pair: a crowd of mixed radii, an
// enormous body, one at a position that is not finite, dead ones, and
// callbacks that move bodies and add one mid-walk.
TEST_F(Physics, GridMatchesEveryPair) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::vector<std::string> logs[2];
    std::vector<double> forces[2];
    for (int way = 0; way < 2; way++) {
      TearDown();
      SetUp();
      s->overlap_correct = 0.5;
      s->overlap_correct_max = 1;
      s->impact_absorb = 0.3;
      s->impact_damage = 1;
      phys_scene_crowd(s, 300, 7);
      for (PhysBody* b : s->bodies) b->callbacks = bit(kPhysHit) | bit(kPhysImpact);
      s->bodies[10]->r = 500;
      s->bodies[20]->c[0] = kNaN;
      phys_kill(s->bodies[30]);
      int calls = 0;
      if (round == 1) {
        handler = [&](const PhysCall& c) {
          if (++calls % 50 == 0) {
            c.body->c[0] += 7;
            phys_body_moved(c.body);
          }
          if (calls == 120) {
            PhysBody* extra = nullptr;
            PhysBodyDef def = phys_default_body_def(c.body->c[0]);
            def.y = c.body->c[1];
            phys_body_create(s, def, reinterpret_cast<void*>(intptr_t{999}), &extra);
            extra->group = extra->hitmask = 1;
            extra->callbacks = bit(kPhysHit);
          }
          return 0;
        };
      }
      log.clear();
      EXPECT_EQ(way == 0 ? phys_collide(s) : phys_collide_all_pairs(s), kPhysOk);
      logs[way] = log;
      handler = nullptr;  // it refers to this iteration's count
      for (PhysBody* b : s->bodies) forces[way].insert(forces[way].end(), {b->rf[0], b->rf[1]});
    }
    EXPECT_GT(logs[0].size(), 100u);
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(forces[0].size(), forces[1].size());
    for (size_t k = 0; k < forces[0].size(); k++) {
      if (std::isnan(forces[0][k]) && std::isnan(forces[1][k])) continue;
      EXPECT_EQ(forces[0][k], forces[1][k]) << k;
    }
  }
}

TEST_F(Physics, CallbacksKillAndCleanMidWalk) {
  // Each body kills itself and sweeps the space from its own Frame; the
  // bodies are held by nothing but the list.
  for (int k = 0; k < 4; k++) {
    PhysBody* b = nullptr;
    PhysBodyDef def = phys_default_body_def(k);
    phys_body_create(s, def, reinterpret_cast<void*>(intptr_t{k + 1}), &b);
    b->callbacks = bit(kPhysFrame) | bit(kPhysCleanup);
  }
  handler = [&](const PhysCall& c) {
    if (c.kind == kPhysFrame) {
      phys_kill(c.body);
      phys_clean(s);
    }
    return 0;
  };
  EXPECT_EQ(phys_frame(s), kPhysOk);
  EXPECT_EQ(log, (std::vector<std::string>{"Frame 1", "Cleanup 1", "Frame 2", "Cleanup 2", "Frame 3", "Cleanup 3",
                                           "Frame 4", "Cleanup 4"}));
  EXPECT_EQ(s->bodies.size(), 4u);  // swept by the next Clean only
  EXPECT_EQ(s->clean, 1);
  phys_clean(s);
  EXPECT_TRUE(s->bodies.empty());

  // An error from a callback ends the walk and comes back as it is.
  body(0, 0, 1, 1, bit(kPhysFrame));
  body(1, 0, 1, 1, bit(kPhysFrame));
  handler = [](const PhysCall&) { return 77; };
  log.clear();
  EXPECT_EQ(phys_frame(s), 77);
  EXPECT_EQ(log.size(), 1u);
  // KillAll goes on and answers the last error.
  int n = 0;
  for (PhysBody* b : held) b->callbacks = bit(kPhysCleanup);
  handler = [&](const PhysCall&) { return ++n; };
  EXPECT_EQ(phys_kill_all(s), 2);
  EXPECT_EQ(s->active, 0);
}

TEST_F(Physics, CollideKillsAndSweeps) {
  PhysBody* a = body(0, 0, 1, 1, bit(kPhysHit));
  for (int k = 0; k < 3; k++) {
    PhysBody* b = nullptr;
    phys_body_create(s, phys_default_body_def(0.5 * k), reinterpret_cast<void*>(intptr_t{10 + k}), &b);
    b->group = 1;
  }
  a->hitmask = 1;
  handler = [&](const PhysCall& c) {
    phys_kill(c.other);
    phys_clean(s);
    return 0;
  };
  EXPECT_EQ(phys_collide(s), kPhysOk);
  EXPECT_EQ(log, (std::vector<std::string>{"Hit 1 10", "Hit 1 11", "Hit 1 12"}));
  phys_clean(s);
  EXPECT_EQ(s->bodies.size(), 1u);
}

TEST_F(Physics, HeightMapSampling) {
  EXPECT_EQ(phys_init_z(s, 4, 4, 1), kPhysOk);
  s->offmapz = 200;
  ASSERT_EQ(phys_set_z(s, 1, 1, 100.9), kPhysOk);  // at world (1, 3): row 4 - 3
  EXPECT_EQ(phys_set_z(s, -0.5, 0, 1), kPhysLowIndex);
  EXPECT_EQ(phys_set_z(s, 0, 4, 1), kPhysHighIndex);
  EXPECT_EQ(phys_set_z(s, kNaN, 0, 1), kPhysHighIndex);
  EXPECT_EQ(phys_set_z(s, 3, 3, -1), kPhysOk);  // -1 is 255 in 8 bits
  EXPECT_EQ(phys_set_z(s, 2, 2, kNaN), kPhysOk);
  struct Case {
    double x, y;
    float want;
  };
  const Case cases[] = {
      {1, 3, 100},     {0.5, 3, 50},   {1, 3.5, 50},   {3, 1, 255},           {3.5, 1, 227.5}, {-5, 2, 200},
      {1e300, 2, 200}, {kInf, 2, 200}, {kNaN, 2, 200}, {-1e300, -1e300, 200}, {-0.5, 3, 100},  // half in the off-map
                                                                                               // column: (200 + 0) / 2
  };
  for (const Case& c : cases) EXPECT_EQ(phys_get_z(s, c.x, c.y), c.want) << c.x << " " << c.y;
  // A refused size leaves the map as it was.
  EXPECT_EQ(phys_init_z(s, 65536, 65537, 1), kPhysNoMemory);
  EXPECT_EQ(phys_init_z(s, -1, 4, 1), kPhysNoMemory);
  EXPECT_EQ(phys_get_z(s, 1, 3), 100);
  EXPECT_EQ(phys_init_z(s, 2, 2, 0), kPhysOk);
  EXPECT_EQ(s->zmapscale, 1);
  EXPECT_EQ(phys_init_z(s, 2, 2, 4), kPhysOk);
  EXPECT_EQ(s->zmapscale, 0.25);
}

TEST_F(Physics, TestLineZ) {
  phys_init_z(s, 10, 10, 1);
  for (int y = 0; y < 10; y++) {
    phys_set_z(s, 6, y, 50);
    phys_set_z(s, 7, y, 50);
  }
  double d = -1;
  // World y 4.5 is row 5.5; samples at columns 0.5, 1.5, ...: 5.5 reads 25.
  EXPECT_TRUE(phys_test_line_z(s, 40, 0.5, 4.5, 9.5, 4.5, &d));
  EXPECT_FLOAT_EQ(d, 6);
  EXPECT_TRUE(phys_test_line_z(s, 40, 9.5, 4.5, 0.5, 4.5, &d));  // backwards: column 6.5 then 5.5
  EXPECT_FLOAT_EQ(d, 3);
  EXPECT_FALSE(phys_test_line_z(s, 60, 0.5, 4.5, 9.5, 4.5, &d));
  EXPECT_FALSE(phys_test_line_z(s, 40, 0.5, 4.5, 0.5, 4.5, &d));
  EXPECT_TRUE(phys_test_line_z(s, 0, 3, 3, 8, 8, &d));  // already at the ground
  EXPECT_EQ(d, 0);
  // Walks far past the map end as soon as the answer is decided.
  s->offmapz = 10;
  EXPECT_FALSE(phys_test_line_z(s, 60, 0.5, 4.5, 1e12, 4.5, &d));
  EXPECT_FALSE(phys_test_line_z(s, 60, 0.5, 4.5, kInf, 4.5, &d));
  EXPECT_FALSE(phys_test_line_z(s, 60, -1e12, 4.5, 1e12, 4.5, &d));
  EXPECT_TRUE(phys_test_line_z(s, 5, 20.5, 4.5, 1e12, 4.5, &d));
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(phys_test_line_z(s, 10, 0.5, 4.5, 1e12, 4.5, &d));
  EXPECT_FLOAT_EQ(d, 5);  // the wall comes first
  EXPECT_TRUE(phys_test_line_z(s, 60, -1e9, 4.5, 0.5, 4.5, &d) == false);
}

TEST_F(Physics, CollideZContactsAndHitZ) {
  phys_init_z(s, 20, 20, 1);
  for (int x = 0; x < 20; x++) {
    for (int y = 0; y < 20; y++) phys_set_z(s, x, y, x >= 10 ? 100 : 0);
  }
  s->overlap_correct_z = 1;
  s->overlap_correct_max = 1;
  PhysBody* above = body(9.5, 10, 1, 1, bit(kPhysHitZ));
  above->z = 101;
  PhysBody* touching = body(9.5, 10, 1, 1, bit(kPhysHitZ));
  touching->z = 99.5;
  PhysBody* equal = body(9.5, 10, 1, 1, bit(kPhysHitZ));
  equal->z = 100;
  PhysBody* heavy = body(9.5, 10, 1, kInf);
  PhysBody* nothing = body(5, 5, 1, 1);
  touching->group = equal->group = heavy->group = nothing->group = above->group = 1;
  EXPECT_EQ(phys_collide_z(s, 1), kPhysOk);
  EXPECT_EQ(above->rf[0], 0);
  EXPECT_EQ(nothing->rf[0], 0);
  // Only the sample on the right, at (10.5, 10), meets ground 100.
  EXPECT_EQ(touching->rf[0], -0.5);  // min(overlap_correct_max, 100 - 99.5)
  EXPECT_EQ(touching->rf[1], 0);
  EXPECT_EQ(heavy->rf[0], 0);
  EXPECT_EQ(log, (std::vector<std::string>{"HitZ 2", "HitZ 3"}));
  // No scale: no division, every number stays a number.
  s->zmapscale = 0;
  heavy->v[0] = 3;
  phys_collide_z(s, 1);
  for (PhysBody* b : held) EXPECT_FALSE(std::isnan(b->rf[0]) || std::isnan(b->rf[1]));
  // An enormous radius is capped, a NaN one never gets here, inf works.
  phys_body_set_radius(nothing, 1e300);
  s->zmapscale = 1;
  EXPECT_EQ(phys_collide_z(s, 1), kPhysOk);
}

TEST_F(Physics, SpringForces) {
  PhysBody* a = body(0, 0, 1, 2);
  PhysBody* b = body(7, 0, 1, 10);
  PhysConstraintDef def{kPhysDampedSpring, 0, 0, 0, 0, 0, 5, 3, 0, 0};
  PhysConstraint* c = nullptr;
  ASSERT_EQ(phys_constraint_create(s, def, a, b, nullptr, &c), kPhysOk);
  EXPECT_EQ(phys_apply_constraints(s), kPhysOk);
  EXPECT_EQ(a->f[0], 6);
  EXPECT_EQ(b->f[0], -6);
  phys_body_set_mass(b, 4);
  a->f[0] = b->f[0] = 0;
  phys_apply_constraints(s);
  EXPECT_EQ(a->f[0], 4);  // limited by the larger mass
  // Attached off-centre on a turned body: a torque as well.
  a->f[0] = b->f[0] = 0;
  PhysConstraint* turned = nullptr;
  PhysConstraintDef off{kPhysDampedSpring, 0, 1, 0, 0, 0, 0, 1, 0, 0};
  ASSERT_EQ(phys_constraint_create(s, off, a, b, nullptr, &turned), kPhysOk);
  EXPECT_EQ(phys_constraint_create(s, PhysConstraintDef{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, a, b, nullptr, &c),
            kPhysBadValue);
  a->f[2] = 0;
  phys_apply_constraints(s);
  EXPECT_EQ(a->f[2], 0);  // along the line through the centre: no torque
  a->c[2] = M_PI / 2;
  a->f[2] = 0;
  phys_apply_constraints(s);
  EXPECT_LT(a->f[2], 0);
  phys_constraint_destroy(turned);
  phys_constraint_destroy(c);
  EXPECT_EQ(s->constraint_count, 0);
}

TEST_F(Physics, ConstraintLifecycle) {
  PhysBody* a = body(0);
  PhysBody* b = body(3);
  PhysConstraintDef def{kPhysDampedSpring, 0.5, 0, 0, 0, 0, 1, 1, 0, 0};
  PhysConstraint* c1 = nullptr;
  PhysConstraint* c2 = nullptr;
  phys_constraint_create(s, def, a, b, reinterpret_cast<void*>(intptr_t{1}), &c1);
  phys_constraint_create(s, def, b, a, reinterpret_cast<void*>(intptr_t{2}), &c2);
  c1->has_broken = 1;
  EXPECT_EQ(phys_first_constraint(s), c1);
  EXPECT_EQ(phys_next_constraint(c1), c2);
  phys_apply_constraints(s);
  EXPECT_EQ(log, (std::vector<std::string>{"Broken"}));  // |F| = 1 + 1 > 0.5, and c2 has no callback
  // A killed body drops its constraints out at once, unlinked later.
  phys_kill(b);
  EXPECT_EQ(phys_first_constraint(s), nullptr);
  EXPECT_EQ(s->constraint_count, 2);
  phys_apply_constraints(s);
  EXPECT_EQ(s->constraint_count, 0);
  EXPECT_EQ(c1->a, nullptr);
  EXPECT_EQ(phys_next_constraint(c1), nullptr);
  // The flag is down now, yet the body may go from the list: a constraint
  // made afterwards still holds it.
  PhysConstraint* c3 = nullptr;
  phys_constraint_create(s, def, a, b, nullptr, &c3);
  int refs = b->refs;
  phys_clean(s);
  EXPECT_EQ(b->refs, refs - 1);
  EXPECT_EQ(c3->b, b);
  phys_apply_constraints(s);
  EXPECT_EQ(c3->b, nullptr);
  for (PhysConstraint* c : {c1, c2, c3}) phys_constraint_destroy(c);
}

TEST_F(Physics, ConstraintAcrossSpaces) {
  PhysSpace* other = phys_space_create(&hooks, nullptr);
  PhysBody* a = body(0);
  PhysBody* b2 = nullptr;
  phys_body_create(other, phys_default_body_def(3), nullptr, &b2);  // held by other's list only
  PhysConstraint* c = nullptr;
  phys_constraint_create(s, PhysConstraintDef{kPhysDampedSpring, 0, 0, 0, 0, 0, 1, 1, 0, 0}, a, b2, nullptr, &c);
  phys_kill(b2);
  phys_clean(other);
  phys_space_destroy(other);
  EXPECT_EQ(c->b, b2);  // still there, dead, without a space
  EXPECT_EQ(b2->space, nullptr);
  EXPECT_EQ(phys_apply_constraints(s), kPhysOk);
  EXPECT_EQ(c->b, nullptr);
  // The space goes before its constraint.
  PhysConstraint* d = nullptr;
  phys_constraint_create(s, PhysConstraintDef{kPhysDampedSpring, 0, 0, 0, 0, 0, 1, 1, 0, 0}, a, a, nullptr, &d);
  phys_space_destroy(s);
  s = nullptr;
  EXPECT_EQ(d->space, nullptr);
  EXPECT_EQ(d->a, nullptr);
  EXPECT_EQ(a->space, nullptr);
  EXPECT_TRUE(a->dead);
  EXPECT_EQ(phys_advance_body(a), kPhysClosed);
  phys_constraint_destroy(d);
  phys_constraint_destroy(c);
}

// A Broken callback that destroys constraints and sweeps the space mid-walk.
TEST_F(Physics, BrokenDestroysConstraints) {
  PhysBody* a = body(0);
  PhysBody* b = body(3);
  std::vector<PhysConstraint*> cs(4);
  for (PhysConstraint*& c : cs) {
    phys_constraint_create(s, PhysConstraintDef{kPhysDampedSpring, 0.5, 0, 0, 0, 0, 1, 1, 0, 0}, a, b, nullptr, &c);
    c->has_broken = 1;
  }
  handler = [&](const PhysCall& call) {
    for (PhysConstraint*& c : cs) {
      if (c && c != call.constraint) {
        phys_constraint_destroy(c);
        c = nullptr;
      }
    }
    phys_kill(a);
    phys_clean(s);
    return 0;
  };
  EXPECT_EQ(phys_apply_constraints(s), kPhysOk);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(s->constraints.size(), 1u);
  EXPECT_EQ(s->constraint_count, 1);
  phys_clean(s);
  phys_apply_constraints(s);
  EXPECT_EQ(s->constraint_count, 0);
  handler = nullptr;
  phys_constraint_destroy(cs[0]);
}

// A fixed scene stepped N times: every body's state hashed. The values were
// recorded once, after the 400-body scene's last step was looked at as a
// picture (physics_bench --ppm draws it).
TEST_F(Physics, Determinism) {
  struct Case {
    int bodies, steps;
    uint64_t want;
  };
  const Case cases[] = {{50, 200, 0xba63c8bd37f476b7}, {400, 100, 0xcca47d0e6759247}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    std::vector<PhysConstraint*> springs;
    phys_scene_box(s, c.bodies, 3, &springs);
    for (int k = 0; k < c.steps; k++) phys_scene_step(s);
    uint64_t hash = phys_scene_hash(s);
    EXPECT_EQ(hash, c.want) << c.bodies << " bodies: 0x" << std::hex << hash;
    for (PhysConstraint* spring : springs) phys_constraint_destroy(spring);
  }
}

}  // namespace
