// Camera estimation and vertex motion of frame generation, on hand-made
// primitive lists.
#include "gl/framegen_camera.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using Vec = std::array<double, 3>;

// A primitive list that frees itself.
struct List {
  // The list owns its storage and the destructor releases it, so the helpers take lists by
  // reference and never copy one.
  FrameGenPrimList l{};
  ~List() { framegen_list_free(&l); }
  void push(const FrameGenPrim& p) { ASSERT_EQ(framegen_list_push(&l, &p), 1); }
};

// Zero-initialised, so each vertex starts with id 0, which means unidentified. prim_key depends on
// the area alone: two primitives of one area share it unless a test changes it.
FrameGenPrim prim_in(uint32_t area_key, float area_w = 320, float area_h = 240) {
  FrameGenPrim p{};
  p.area_key = area_key;
  p.prim_key = area_key * 7u + 1u;
  p.area[2] = area_w;
  p.area[3] = area_h;
  return p;
}

// Groups vertices (id, view-space position) three to a primitive, projecting
// them with H = 256; the last primitive is padded with unidentified vertices.
void add_vertices(List& list, uint32_t area_key, const std::vector<uint32_t>& ids, const std::vector<Vec>& pos,
                  float area_w = 320, float area_h = 240) {
  // Steps through the ids three at a time. A last group of one or two leaves the remaining
  // vertices at id 0, so any number of identified vertices can be built.
  for (size_t i = 0; i < ids.size(); i += 3) {
    FrameGenPrim p = prim_in(area_key, area_w, area_h);
    for (size_t k = 0; k < 3 && i + k < ids.size(); ++k) {
      const Vec& v = pos[i + k];
      p.vertex_id[k] = ids[i + k];
      for (int c = 0; c < 3; ++c) p.view_pos[3 * k + c] = static_cast<float>(v[c]);
      p.proj_dist[k] = 256.0f;
      // Perspective projection around the centre of a 320 x 240 view: x = 25 at depth 200 gives 25
      // x 256 / 200 + 160 = 192. The depth must not be 0.
      p.sx[k] = static_cast<float>(v[0] * 256.0 / v[2]) + 160.0f;
      p.sy[k] = static_cast<float>(v[1] * 256.0 / v[2]) + 120.0f;
    }
    list.push(p);
  }
}

// Points spread through a box in front of the camera (a fixed generator).
std::vector<Vec> points(int n, uint32_t seed = 1) {
  std::vector<Vec> out;
  uint32_t s = seed;
  auto next = [&] {
    // Unsigned arithmetic wraps by definition, so a seed yields the same points on every platform
    // and the exact counts expected below hold.
    s = s * 1103515245u + 12345u;
    return static_cast<double>((s >> 8) & 0xFFFF) / 65535.0;
  };
  // x is in -100..100, y in -80..80 and depth in 150..300, so no point lies at or behind the
  // camera. Braces evaluate their entries from left to right, which fixes the coordinate each
  // generated number goes to.
  for (int i = 0; i < n; ++i) out.push_back({next() * 200 - 100, next() * 160 - 80, 150 + next() * 150});
  return out;
}

// Numbering starts at 1 by default because 0 stands for an unidentified vertex.
std::vector<uint32_t> ids(int n, uint32_t first = 1) {
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(first + static_cast<uint32_t>(i));
  return out;
}

Vec rotate_y(const Vec& p, double angle) {
  // A turn about the vertical axis: a quarter turn takes (0, 0, 1) to (1, 0, 0), and y is left
  // alone.
  const double c = std::cos(angle), s = std::sin(angle);
  return {c * p[0] + s * p[2], p[1], -s * p[0] + c * p[2]};
}

// Rotates about the camera first and translates afterwards. The estimate uses the same order, so
// its translation can be compared directly with `t`.
std::vector<Vec> moved(const std::vector<Vec>& pts, double angle, Vec t) {
  std::vector<Vec> out;
  for (const Vec& p : pts) {
    Vec r = rotate_y(p, angle);
    out.push_back({r[0] + t[0], r[1] + t[1], r[2] + t[2]});
  }
  return out;
}

// Runs one estimate and keeps its result together with the class of each reference vertex, stored
// at 3 x primitive + corner.
struct Estimate {
  FrameGenCameraEstimate e{};
  std::vector<FrameGenVertexClass> classes;
  int result = 0;
  void run(const List& other, const List& ref, const FrameGenMatchConfig* config = nullptr) {
    FrameGenMatchConfig c;
    framegen_match_config_defaults(&c);
    if (config) c = *config;
    // The three spare entries keep data() pointing at real storage for an empty reference list.
    // Refilling the vector removes the classes of an earlier run.
    classes.assign(3 * static_cast<size_t>(ref.l.count) + 3, FrameGenVertexClass{});
    result = framegen_estimate_camera(&other.l, &ref.l, &c, &e, classes.data());
  }
};

// One view seen in two frames: the reference is the other frame moved.
void one_view(List& other, List& ref, int n, double angle, Vec t, uint32_t key = 11) {
  // Both lists use the same ids for the same points, so each vertex has its true partner in the
  // other frame.
  const std::vector<Vec> a = points(n);
  add_vertices(other, key, ids(n), a);
  add_vertices(ref, key, ids(n), moved(a, angle, t));
}

TEST(FramegenCamera, RefusalsWithoutUsableViews) {
  List empty, none;
  FrameGenPrim p = prim_in(3);
  none.push(p);
  Estimate e;
  e.run(none, empty);
  EXPECT_EQ(e.result, 0);
  EXPECT_STREQ(e.e.reason, "no projections");
  e.run(none, none);
  EXPECT_EQ(e.result, 0);
  EXPECT_STREQ(e.e.reason, "no projections") << "no identified vertex";

  // Four views are the most an estimate handles; a fifth refuses the whole estimate instead of
  // being dropped. The views reuse the ids 1 to 30, so vertices have to be matched within their
  // area key.
  for (int views : {4, 5}) {
    List a, b;
    for (int v = 0; v < views; ++v) one_view(a, b, 30, 0.0, {0, 0, 0}, 100 + v);
    e.run(a, b);
    if (views == 5) {
      EXPECT_STREQ(e.e.reason, "too many views");
      EXPECT_EQ(e.result, 0);
    } else {
      EXPECT_EQ(e.result, 1);
      EXPECT_EQ(e.e.view_count, 4u);
    }
  }
}

TEST(FramegenCamera, PairsNeedAClearNearestAndEnoughOfThem) {
  // A pair counts if the nearest candidate is at most half as far away as the second. With the
  // nearest at 1.0, a second at 2.5 allows up to 1.25 and the pair is taken, making 31; a second
  // at 1.5 allows only 0.75. A view needs 24 pairs.
  struct Case {
    int vertices;
    double second;  // distance of a second candidate for one extra vertex, 0 none
    uint32_t pairs;
    const char* reason;
  } cases[] = {
      {23, 0.0, 23, "few pairs"},
      {24, 0.0, 24, nullptr},
      {30, 2.5, 31, nullptr},  // 1.0 <= 0.5 x 2.5
      {30, 1.5, 30, nullptr},  // 1.0 > 0.5 x 1.5: ambiguous
  };
  for (const Case& c : cases) {
    List a, b;
    one_view(a, b, c.vertices, 0.0, {0, 0, 0});
    if (c.second > 0.0) {
      // Adds one reference vertex and two vertices with its id in the other frame, at distances
      // 1.0 and `second`. Only the distances can decide between them.
      add_vertices(b, 11, {9999}, {{0, 0, 200}});
      add_vertices(a, 11, {9999, 9999}, {{1.0, 0, 200}, {c.second, 0, 200}});
    }
    Estimate e;
    e.run(a, b);
    EXPECT_EQ(e.e.views[0].pair_count, c.pairs) << c.vertices << " " << c.second;
    if (c.reason)
      EXPECT_STREQ(e.e.views[0].reason, c.reason);
    else
      EXPECT_EQ(e.e.views[0].ok, 1) << e.e.views[0].reason;
  }
}

TEST(FramegenCamera, InlierShareDecidesBetweenTheTwoMethods) {
  // 49 vertices stay put, 51 move each its own way.
  List a, b;
  const std::vector<Vec> pts = points(100, 7);
  std::vector<Vec> after = pts;
  // The shift in x grows by 3 with each vertex, so no two of the 51 move alike and no single
  // camera motion explains them. The first 49 fit a camera at rest exactly.
  for (int i = 49; i < 100; ++i) {
    after[i][0] += 20 + 3 * i;
    after[i][1] -= 15 + 2 * (i % 7);
  }
  add_vertices(a, 11, ids(100), pts);
  add_vertices(b, 11, ids(100), after);
  Estimate strict, partial;
  strict.run(a, b);
  EXPECT_EQ(strict.e.views[0].pair_count, 100u);
  // All 100 vertices find a partner, yet only 49 agree with the best motion. That share is too
  // small for the default configuration and enough once the ratio is lowered to 0.3.
  EXPECT_EQ(strict.e.views[0].inlier_count, 49u);
  EXPECT_STREQ(strict.e.views[0].reason, "few inliers");
  EXPECT_EQ(strict.result, 0);
  FrameGenMatchConfig c;
  framegen_match_config_defaults(&c);
  c.min_inlier_ratio = 0.3f;
  partial.run(a, b, &c);
  EXPECT_EQ(partial.result, 1);
}

TEST(FramegenCamera, TurnAndMoveLimits) {
  // Each pair of cases brackets a limit. The turn limit lies between 0.34 and 0.36 radians. The
  // move limit is relative to depth: with every point at 200, a move of 99 passes and 101 does
  // not, which puts it at about half the depth.
  struct Case {
    double angle;
    Vec t;
    bool same_depth;
    const char* reason;
  } cases[] = {
      {0.36, {0, 0, 0}, false, "camera turned too far"},
      {0.34, {0, 0, 0}, false, nullptr},
      {0.0, {99, 0, 0}, true, nullptr},  // typical depth is the one depth, 200
      {0.0, {101, 0, 0}, true, "camera moved too far"},
  };
  for (const Case& c : cases) {
    List a, b;
    std::vector<Vec> pts = points(90);  // 30 primitives: a failing view counts
    if (c.same_depth)
      for (Vec& p : pts) p[2] = 200;
    add_vertices(a, 11, ids(90), pts);
    add_vertices(b, 11, ids(90), moved(pts, c.angle, c.t));
    Estimate e;
    e.run(a, b);
    if (c.reason) {
      EXPECT_STREQ(e.e.views[0].reason, c.reason) << c.angle;
      EXPECT_EQ(e.result, 0);
    } else {
      // A view that succeeded may have a null reason, and streaming a null character pointer is
      // not allowed, so an empty string is printed instead.
      EXPECT_EQ(e.result, 1) << c.angle << " " << (e.e.views[0].reason ? e.e.views[0].reason : "");
    }
  }
}

TEST(FramegenCamera, AFailingViewCountsOnlyWithEnoughPrimitives) {
  // 24 primitives are enough for a failing view to sink the whole estimate; with 10 it is left out
  // and the good view stands.
  for (int bad_prims : {10, 24}) {
    List a, b;
    one_view(a, b, 90, 0.05, {2, 0, 1}, 11);
    // The second view's vertices have no partner: "few pairs".
    add_vertices(b, 22, ids(3 * bad_prims, 5000), points(3 * bad_prims, 3));
    for (int accept : {0, 1}) {
      FrameGenMatchConfig c;
      framegen_match_config_defaults(&c);
      c.accept_partial = accept;
      Estimate e;
      e.run(a, b, &c);
      if (bad_prims < 24 || accept) {
        EXPECT_EQ(e.result, 1) << bad_prims << " " << accept;
        // The 30 primitives of the good view were pushed first, so its 90 vertices are sorted into
        // camera and object, and the failing view's vertices begin at index 90.
        EXPECT_EQ(e.e.camera_vertices + e.e.object_vertices, 90u);
        for (int i = 90; i < 90 + 3 * bad_prims; ++i) {
          EXPECT_EQ(e.classes[i].kind, FGV_NONE);
          EXPECT_EQ(e.classes[i].view, -1);
        }
      } else {
        EXPECT_EQ(e.result, 0);
        EXPECT_STREQ(e.e.reason, "few pairs");
        // A refused estimate also clears the classes of the view that had succeeded, so no caller
        // can move vertices by half a result.
        for (const FrameGenVertexClass& k : e.classes) EXPECT_EQ(k.kind, FGV_NONE);
      }
    }
  }
}

TEST(FramegenCamera, RigidFitIsExactAndEqualInputsGiveEqualEstimates) {
  const std::vector<Vec> pts = points(10);
  const std::vector<Vec> after = moved(pts, -0.3, {5, -3, 12});
  std::vector<float> a, b;
  std::vector<int32_t> idx;
  for (int i = 0; i < 10; ++i) {
    for (int c = 0; c < 3; ++c) {
      a.push_back(static_cast<float>(pts[i][c]));
      b.push_back(static_cast<float>(after[i][c]));
    }
    idx.push_back(i);
  }
  // Four quaternion values, the real part first, then the translation from index 4.
  double out[7];
  ASSERT_EQ(framegen_fit_rigid(a.data(), b.data(), idx.data(), 10, out), 1);
  // A quaternion and its negative are the same rotation, so the fit returns the one with a
  // non-negative real part. The acos() below then gives the angle without its sign, 0.3 for a turn
  // of -0.3; the matrix check after it proves the direction.
  EXPECT_GE(out[0], 0.0);
  EXPECT_NEAR(2 * std::acos(out[0]), 0.3, 1e-4);
  double m[9];
  framegen_quat_matrix(out, m);
  for (int i = 0; i < 10; ++i)
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(m[3 * r] * a[3 * i] + m[3 * r + 1] * a[3 * i + 1] + m[3 * r + 2] * a[3 * i + 2] + out[4 + r],
                  b[3 * i + r], 1e-3);

  List x, y;
  one_view(x, y, 80, 0.1, {3, 1, -2});
  Estimate e1, e2;
  e1.run(x, y);
  e2.run(x, y);
  ASSERT_EQ(e1.result, 1);
  // Compared exactly, not within a tolerance: two runs on equal input must take the same path,
  // including any sampling, or frames would jitter from run to run.
  EXPECT_EQ(e1.e.views[0].inlier_count, e2.e.views[0].inlier_count);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e1.e.views[0].rotation[i], e2.e.views[0].rotation[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e1.e.views[0].translation[i], e2.e.views[0].translation[i]);
  EXPECT_NEAR(e1.e.views[0].translation[0], 3, 0.05);
}

TEST(FramegenCamera, VertexOrderStaysTotalWithNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const FrameGenVertex a{1, nan, 0, 0, 1}, b{1, 2, 0, 0, 1}, c{1, nan, 0, 0, 1};
  // NaN ranks after every number and equal to another NaN. With plain < and == it would compare
  // false against everything, sorting could not give a fixed order, and duplicates holding NaN
  // would never be recognised.
  EXPECT_EQ(framegen_vertex_compare(&a, &b), 1);
  EXPECT_EQ(framegen_vertex_compare(&b, &a), -1) << "antisymmetric";
  EXPECT_EQ(framegen_vertex_compare(&a, &c), 0);
  List l;
  std::vector<Vec> pts = points(300);
  // Every fourth point gets a NaN x, then the second half is overwritten with the first. This
  // leaves 150 distinct points, the NaN ones told apart by y and depth.
  for (int i = 0; i < 300; i += 4) pts[i][0] = nan;
  for (int i = 150; i < 300; ++i) pts[i] = pts[i - 150];  // every item twice
  // One shared id forces the order to be settled by the positions.
  std::vector<uint32_t> same(300, 5);
  add_vertices(l, 11, same, pts);
  std::vector<FrameGenVertex> out(3 * l.l.count + 1);
  const int n = framegen_collect_vertices(&l.l, 11, out.data());
  EXPECT_EQ(n, 150) << "duplicates, NaN ones too, are removed";
  // Strictly smaller at each step shows both that the result is sorted and that no duplicate is
  // left.
  for (int i = 1; i < n; ++i) EXPECT_LT(framegen_vertex_compare(&out[i - 1], &out[i]), 0);
}

// ---- motion ----

struct Motion {
  // Builds a reference list and its vertex classes by hand, so motion can be tested without
  // running the camera estimate. xs and ys receive the new screen positions.
  List ref;
  FrameGenCameraEstimate e{};
  std::vector<FrameGenVertexClass> cls;
  std::vector<float> xs, ys;
  Motion() {
    e.ok = 1;
    e.view_count = 1;
    // The real part alone set to 1 is the identity rotation; with the translation at zero, the
    // camera stands still until a test changes it.
    e.views[0].rotation[0] = 1.0;
    e.views[0].area[2] = 320;
    e.views[0].area[3] = 240;
  }
  // A vertex at screen (x, y), view-space p, of a kind; `other` for objects.
  void add(int prim, int k, float x, float y, Vec p, uint8_t kind, Vec other = {0, 0, 0}, int8_t view = 0,
           uint32_t key = 11) {
    // Creates primitives up to the requested one and keeps the classes at three per primitive. The
    // reference to the primitive is taken only after this growth, as a push may move the items.
    while (ref.l.count <= prim) {
      ref.push(prim_in(key));
      cls.resize(3 * ref.l.count, FrameGenVertexClass{FGV_NONE, -1, 0, 0, {0, 0, 0}});
    }
    FrameGenPrim& q = ref.l.items[prim];
    q.area_key = key;
    q.sx[k] = x;
    q.sy[k] = y;
    // Neighbours and unclassified vertices have no identity of their own and get id 0. The others
    // get a number that is unique within the list.
    q.vertex_id[k] = kind == FGV_NEIGHBOUR || kind == FGV_NONE ? 0 : 1000 + 3 * prim + k;
    for (int c = 0; c < 3; ++c) q.view_pos[3 * k + c] = static_cast<float>(p[c]);
    // With a projection distance of 100, a vertex at depth 100 has a screen motion equal to its
    // view-space motion, which keeps the expected numbers readable.
    q.proj_dist[k] = 100.0f;
    FrameGenVertexClass& c = cls[3 * prim + k];
    c.kind = kind;
    c.view = kind == FGV_NONE ? -1 : view;
    for (int i = 0; i < 3; ++i) c.other[i] = static_cast<float>(other[i]);
  }
  // f = 0 is the other frame and f = 1 the reference. The outputs are zeroed first, so a position
  // that is not written shows up as 0.
  void run(double f, FrameGenViewGaps* gaps = nullptr) {
    xs.assign(cls.size(), 0.0f);
    ys.assign(cls.size(), 0.0f);
    framegen_estimate_motion(&ref.l, &e, cls.data(), f, xs.data(), ys.data(), gaps);
  }
};

TEST(FramegenMotion, NoMotionAtTheReferenceOrWithoutAnEstimate) {
  Motion m;
  m.e.views[0].translation[0] = 50;
  m.add(0, 0, 10, 20, {10, 20, 100}, FGV_CAMERA);
  // At f = 1 and beyond, the reference positions come back exactly even with a camera translation
  // of 50. Without a valid estimate the same holds for any f.
  for (double f : {1.0, 1.5}) {
    m.run(f);
    EXPECT_EQ(m.xs[0], 10.0f);
    EXPECT_EQ(m.ys[0], 20.0f);
  }
  m.e.ok = 0;
  m.run(0.5);
  EXPECT_EQ(m.xs[0], 10.0f);
  m.e.ok = 1;
  m.e.views[0].translation[0] = 0;
  // Here the positions do pass through the projection, so they are compared with a float
  // tolerance.
  for (double f : {0.0, 0.3, 0.9}) {
    m.run(f);
    EXPECT_FLOAT_EQ(m.xs[0], 10.0f) << "an identity camera moves nothing";
    EXPECT_FLOAT_EQ(m.ys[0], 20.0f);
  }
}

TEST(FramegenMotion, NearDepthIsClampedAndCounted) {
  // At f = 0.5 half of `tz` is taken off the depth: 100 - 80 = 20 and 40 - 30 = 10. The nearest
  // depth allowed is a quarter of the vertex's own, and never under 16, so these become 25 and 16.
  // The third case reaches 80 and is left alone.
  struct Case {
    double z, tz, dx;
  } cases[] = {
      {100, 160, 10 * 100 / 25.0 - 10 * 100 / 100.0},  // 20 would be drawn at 25
      {40, 60, 10 * 100 / 16.0 - 10 * 100 / 40.0},     // 10 would be drawn at 16
      {100, 40, 10 * 100 / 80.0 - 10 * 100 / 100.0},   // 80: no clamp
  };
  for (const Case& c : cases) {
    Motion m;
    m.e.views[0].translation[2] = c.tz;
    m.add(0, 0, 10, 0, {10, 0, c.z}, FGV_CAMERA);
    m.run(0.5);
    // The motion is the difference between two projections, added to the position in the list. In
    // the second case the projection gives 25 while the list says 10, and the vertex still moves
    // by 62.5 - 25 = 37.5.
    EXPECT_NEAR(m.xs[0] - 10.0f, c.dx, 1e-3) << c.z;
    EXPECT_EQ(m.e.near_vertices, c.dx == cases[2].dx ? 0u : 1u);
  }
}

TEST(FramegenMotion, NeighboursFollowAnEdgeOrTheirPrimitive) {
  // The neighbour sits above the middle of the edge from (0, 0) to (32, 0), once close enough to
  // belong to it and once not.
  for (float off : {0.5f, 0.8f}) {
    Motion m;
    // Objects at z = 100 with H = 100: screen x equals view x; at f = 0.5 an
    // object moves by half the way from its other position.
    m.add(0, 0, 0, 0, {0, 0, 100}, FGV_OBJECT, {4, 0, 100});    // motion (2, 0)
    m.add(0, 1, 32, 0, {32, 0, 100}, FGV_OBJECT, {40, 0, 100});  // (4, 0)
    m.add(0, 2, 0, 32, {0, 32, 100}, FGV_OBJECT, {20, 32, 100}); // (10, 0)
    m.add(1, 0, 16, off, {0, 0, 0}, FGV_NEIGHBOUR);
    m.add(1, 1, 100, 100, {100, 100, 100}, FGV_OBJECT, {116, 100, 100});  // (8, 0)
    m.add(1, 2, 120, 100, {120, 100, 100}, FGV_OBJECT, {136, 100, 100});
    m.run(0.5);
    // On the edge it takes the motion interpolated between the ends, halfway between 2 and 4,
    // which is 3. Off the edge it takes the 8 that both other corners of its own primitive move,
    // so shared edges do not tear open.
    EXPECT_NEAR(m.xs[3] - 16.0f, off < 0.75f ? 3.0f : 8.0f, 1e-4) << off;
    EXPECT_NEAR(m.ys[3], off, 1e-5);
  }
}

TEST(FramegenMotion, SmallViewsStandStillWhenSuppressed) {
  Motion m;
  m.e.view_count = 2;
  m.e.views[1] = m.e.views[0];
  // The second view covers a tenth of the first one's area, which makes it the small one. Both
  // vertices have the same motion, so only the size of the view can make them differ.
  m.e.views[0].area[2] = 100, m.e.views[0].area[3] = 100;  // 10,000
  m.e.views[1].area[2] = 50, m.e.views[1].area[3] = 20;    // 1,000
  m.add(0, 0, 10, 10, {10, 10, 100}, FGV_OBJECT, {30, 10, 100}, 0, 11);
  m.add(1, 0, 10, 10, {10, 10, 100}, FGV_OBJECT, {30, 10, 100}, 1, 22);
  for (int suppress : {0, 1}) {
    m.e.suppress_small_views = suppress;
    m.run(0.5);
    // Halfway from 30 to 10 is 20. With suppression on, the vertex in the small view keeps its
    // reference position while the large view still moves.
    EXPECT_NEAR(m.xs[0], 20.0f, 1e-4);
    EXPECT_NEAR(m.xs[3], suppress ? 10.0f : 20.0f, 1e-4);
  }
}

TEST(FramegenMotion, GapsCountInwardTravelAtTheBorders) {
  Motion m;
  m.add(0, 0, 0, 50, {0, 50, 100}, FGV_OBJECT, {20, 50, 100});      // left edge, drawn 10 further in
  m.add(0, 1, 320, 60, {320, 60, 100}, FGV_OBJECT, {340, 60, 100});  // right edge, drawn 10 further out
  FrameGenViewGaps g;
  m.run(0.5, &g);
  // The first index is the view, the second the side: 0 is left, 2 is right. Travelling inward by
  // 10 pixels uncovers a band of that width; the right-hand vertex moves out over the border and
  // uncovers nothing.
  EXPECT_NEAR(g.side[0][0], 10.0f, 1e-4);
  EXPECT_EQ(g.side[0][2], 0.0f) << "outward travel opens no band";
}

TEST(FramegenMotion, FlatPrimitivesPairByKeyWithinTheLimit) {
  // A shift of 10 is within the limit of 24, so half of it, 5, is applied and the primitive is
  // flagged. A shift of 30 is taken for a different primitive, and 0 is no motion, so neither is
  // flagged.
  struct Case {
    float shift;
    float expect;  // x of the first vertex at g = 0.5
    bool flagged;
  } cases[] = {{10, 5, true}, {30, 0, false}, {0, 0, false}};
  for (const Case& c : cases) {
    List ref, other;
    FrameGenPrim p = prim_in(11);
    p.sx[1] = 20, p.sy[2] = 20;
    ref.push(p);
    FrameGenPrim q = p;
    for (float& x : q.sx) x += c.shift;
    FrameGenPrim unrelated = prim_in(11);
    unrelated.prim_key = 99;
    // The primitive with another key goes in first, so pairing by position in the list would pick
    // the wrong one.
    other.push(unrelated);
    other.push(q);
    // Starts with the reference positions; the tracker adjusts them in place.
    std::vector<float> xs = {0, 20, 0}, ys = {0, 0, 20};
    framegen_track_flat_prims(&ref.l, &other.l, 0.5, xs.data(), ys.data(), 24.0f);
    EXPECT_FLOAT_EQ(xs[0], c.expect) << c.shift;
    // Preset to a non-zero value, so the case expecting 0 proves that the function writes the flag
    // even when it finds no motion.
    uint8_t flag = 7;
    framegen_flag_moving_flat(&ref.l, &other.l, 24.0f, &flag);
    EXPECT_EQ(flag != 0, c.flagged) << c.shift;
  }
  List wide, wide2;
  FrameGenPrim w = prim_in(11);
  // The shift of 4 and the matching key would qualify it, so only its width keeps the flag at 0.
  w.sx[1] = 50;
  wide.push(w);
  for (float& x : w.sx) x += 4;
  wide2.push(w);
  uint8_t flag = 7;
  framegen_flag_moving_flat(&wide.l, &wide2.l, 24.0f, &flag);
  EXPECT_EQ(flag, 0) << "50 pixels wide is never flagged";
}

TEST(FramegenMotion, SlerpEndsAtTheOtherFrameAndTheIdentity) {
  FrameGenCameraEstimate e{};
  e.ok = 1;
  e.view_count = 1;
  // A quaternion holds half the angle: 0.15 here is a turn of 0.3 about y, whose component is at
  // index 2.
  const double half = 0.15;
  e.views[0].rotation[0] = std::cos(half);
  e.views[0].rotation[2] = std::sin(half);
  e.views[0].translation[0] = 4, e.views[0].translation[1] = -2, e.views[0].translation[2] = 7;
  double r[9];
  framegen_quat_matrix(e.views[0].rotation, r);
  float m[9], o[3];
  ASSERT_EQ(framegen_slerp(&e, 0, 0.0, m, o), 1);
  for (int i = 0; i < 3; ++i) {
    double rt = 0.0;
    for (int j = 0; j < 3; ++j) {
      // The result leads from the reference frame back to the other one, so at f = 0 it is the
      // inverse of the estimate: the transposed rotation, and minus that rotation applied to the
      // translation. At f = 1 it is the identity.
      EXPECT_NEAR(m[3 * i + j], r[3 * j + i], 1e-6);
      rt += r[3 * j + i] * e.views[0].translation[j];
    }
    EXPECT_NEAR(o[i], -rt, 1e-5);
  }
  ASSERT_EQ(framegen_slerp(&e, 0, 1.0, m, o), 1);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], i % 4 == 0 ? 1.0 : 0.0, 1e-6);
  for (float v : o) EXPECT_NEAR(v, 0.0, 1e-5);
  // The estimate has one view, so indices 1 and -1 are out of range; these and a null estimate
  // return 0.
  EXPECT_EQ(framegen_slerp(&e, 1, 0.5, m, o), 0);
  EXPECT_EQ(framegen_slerp(&e, -1, 0.5, m, o), 0);
  EXPECT_EQ(framegen_slerp(nullptr, 0, 0.5, m, o), 0);
}

}  // namespace

namespace {

TEST(FramegenCamera, AViewWithoutWorkingMemoryFailsAlone) {
  List a, b;
  one_view(a, b, 90, 0.0, {0, 0, 0});
  // Switched on only after the lists are built, so the failure hits the estimate's working memory
  // and not the pushes.
  framegen_camera_fail_allocations(1);
  Estimate e;
  e.run(a, b);
  // The switch is global, so it is turned off before the checks. The run after them shows that the
  // failed one left nothing behind that blocks an estimate.
  framegen_camera_fail_allocations(0);
  EXPECT_STREQ(e.e.views[0].reason, "out of memory");
  EXPECT_EQ(e.result, 0);
  e.run(a, b);
  EXPECT_EQ(e.result, 1) << "the next estimate has its memory again";
}

}  // namespace
