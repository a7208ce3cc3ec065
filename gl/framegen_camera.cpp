/*
 * Estimates how the camera moved between two recorded lists of projected triangles and sorts each
 * vertex of the reference list by what explains its motion. framegen_estimate_camera splits the
 * reference into at most four views by area key and runs estimate_view on each. That pairs
 * vertices by identity, samples three pairs at a time for a rigid motion that many pairs agree on,
 * refines it on its inliers and checks it against the limits. The model carries positions of the
 * other list to the reference list. The per-vertex classes are completed only after all views are
 * done, because triangles mix vertices of different kinds.
 */
#include "gl/framegen_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// How many of the coming estimate_view calls report "out of memory" without trying; each such call
// uses one up. framegen_collect_vertices does not look at it.
int32_t allocation_refusals = 0;

// A NaN sorts after every number and equal to another NaN, and -0 equals
// +0, so that the order stays total and sorting stays well defined whatever
// the recorded values. The key is that order as an unsigned number.
inline uint32_t order_key(float f) {
  if (f != f) return 0xFFFFFFFFu;
  // Looks idle but is not: -0 compares equal to 0, and the assignment replaces its bit pattern
  // with that of +0.
  if (f == 0.0f) f = 0.0f;
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  // Among negative floats the larger bit pattern is the smaller number, so all bits are flipped;
  // the others get the top bit and land above them. -2 becomes 0x3FFFFFFF, -1 becomes 0x407FFFFF
  // and 1 becomes 0xBF800000.
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The vertex order (identity, then x, y, z) as one comparison.
inline int vertex_order(const FrameGenVertex& a, const FrameGenVertex& b) {
  if (a.id != b.id) return a.id < b.id ? -1 : 1;
  const uint64_t ka = static_cast<uint64_t>(order_key(a.x)) << 32 | order_key(a.y);
  const uint64_t kb = static_cast<uint64_t>(order_key(b.x)) << 32 | order_key(b.y);
  if (ka != kb) return ka < kb ? -1 : 1;
  const uint32_t za = order_key(a.z), zb = order_key(b.z);
  return za < zb ? -1 : za > zb ? 1 : 0;
}

// One vertex seen in both lists: a is its position in the other list, b and h are its position and
// projection distance in the reference, and item is its place among the view's distinct reference
// vertices.
struct Pair {
  float a[3], b[3];
  float h;
  int32_t item;
};

// An identity of 0 means none; a single identified corner is enough for the triangle to count.
bool is_identified(const FrameGenPrim& p) {
  return p.vertex_id[0] || p.vertex_id[1] || p.vertex_id[2];
}

// Turns the pixel tolerance into view-space units at the vertex's depth, squared so that scoring
// needs no root. One pixel at depth 1000 with h = 500 is 2 units, so the limit is 4. Depth and h
// are both raised to at least 1, which avoids a zero limit or a division by zero.
double inlier_limit(const FrameGenMatchConfig& c, const Pair& p) {
  const double l = c.inlier_px * std::max(std::fabs(static_cast<double>(p.b[2])), 1.0) /
                   std::max(static_cast<double>(p.h), 1.0);
  return l * l;
}

// The pairs' coordinates and squared limits, one array each, for scoring.
struct PairColumns {
  double* v = nullptr;  // ax, ay, az, bx, by, bz, limit: n values each
  int32_t n = 0;
  const double* col(int c) const { return v + static_cast<size_t>(c) * n; }
};

// The model's inliers. With `beat` at 0 or above the count stops as soon as
// it can no longer exceed `beat` (the answer is then at most `beat`), which
// changes no choice of a sampler that keeps only strictly better models.
// With kFlags every pair's verdict is stored too; the loop without the store
// is the sampler's, and stays one straight pass the compiler vectorises.
template <bool kFlags>
int32_t count_inliers(const double model[7], const PairColumns& p, uint8_t* flags, int32_t beat = -1) {
  double m[9];
  framegen_quat_matrix(model, m);
  const double* t = model + 4;
  const double *ax = p.col(0), *ay = p.col(1), *az = p.col(2), *bx = p.col(3), *by = p.col(4), *bz = p.col(5),
               *lim = p.col(6);
  const int32_t n = p.n;
  int32_t count = 0;
  constexpr int32_t kBlock = 64;
  for (int32_t start = 0; start < n; start += kBlock) {
    const int32_t end = std::min(n, start + kBlock);
    int32_t in_block = 0;
    for (int32_t i = start; i < end; ++i) {
      const double dx = m[0] * ax[i] + m[1] * ay[i] + m[2] * az[i] + t[0] - bx[i];
      const double dy = m[3] * ax[i] + m[4] * ay[i] + m[5] * az[i] + t[1] - by[i];
      const double dz = m[6] * ax[i] + m[7] * ay[i] + m[8] * az[i] + t[2] - bz[i];
      const int in = dx * dx + dy * dy + dz * dz < lim[i];
      if constexpr (kFlags) flags[i] = static_cast<uint8_t>(in);
      in_block += in;
    }
    count += in_block;
    // Even if every remaining pair were an inlier, the model could not win. With 200 pairs and
    // beat at 80, 5 inliers in the first 128 leave at most 77, so counting stops there.
    if (beat >= 0 && count + (n - end) <= beat) return count;
  }
  return count;
}

// An approximate median depth from a histogram of 64 bins, which avoids sorting. The answer is the
// middle of the bin in which half the vertices are reached: depths from 0 to 640 with the median
// in bin 20 give 205. An empty list gives 0, and equal depths give that depth.
double typical_depth(const FrameGenVertex* items, int32_t n) {
  if (n <= 0) return 0.0;
  double lo = 1e30, hi = -1e30;
  for (int32_t i = 0; i < n; ++i) {
    lo = std::min(lo, static_cast<double>(items[i].z));
    hi = std::max(hi, static_cast<double>(items[i].z));
  }
  if (!(lo < hi)) return lo;
  int32_t bins[64] = {};
  for (int32_t i = 0; i < n; ++i) {
    // The factor just below 64 keeps the largest depth in bin 63 instead of one past the end.
    int b = static_cast<int>((items[i].z - lo) / (hi - lo) * 63.999);
    bins[std::clamp(b, 0, 63)]++;
  }
  int32_t run = 0, b = 0;
  for (; b < 64; ++b) {
    run += bins[b];
    if (2 * run >= n) break;
  }
  return lo + (hi - lo) * (b + 0.5) / 64.0;
}

// A vertex item with its sort order worked out once: (identity, x) and
// (y, z) as two unsigned numbers whose order is `vertex_order`, and the
// item's place in the list, which makes the order of equal items that of
// the list.
struct SlotVertex {
  uint64_t k1, k2;
  uint32_t at;
  int32_t slot;
};
inline bool slot_before(const SlotVertex& a, const SlotVertex& b) {
  if (a.k1 != b.k1) return a.k1 < b.k1;
  if (a.k2 != b.k2) return a.k2 < b.k2;
  return a.at < b.at;
}

// The distinct identified vertices of one view in vertex order; with
// `slot_of`, every vertex slot of the list (3 x primitive + k) learns its
// place among them (-1 for slots outside the view or without identity).
// `items` receives the items in list order.
int32_t collect(const FrameGenPrimList* list, uint32_t area_key, FrameGenVertex* out, SlotVertex* work,
                int32_t* slot_of, FrameGenVertex* items) {
  int32_t n = 0;
  for (int32_t i = 0; i < list->count; ++i) {
    const FrameGenPrim& p = list->items[i];
    for (int k = 0; k < 3; ++k) {
      if (slot_of) slot_of[3 * i + k] = -1;
      if (p.area_key != area_key || !p.vertex_id[k]) continue;
      const FrameGenVertex v{p.vertex_id[k], p.view_pos[3 * k], p.view_pos[3 * k + 1], p.view_pos[3 * k + 2],
                             p.proj_dist[k]};
      items[n] = v;
      work[n] = {static_cast<uint64_t>(v.id) << 32 | order_key(v.x),
                 static_cast<uint64_t>(order_key(v.y)) << 32 | order_key(v.z), static_cast<uint32_t>(n), 3 * i + k};
      ++n;
    }
  }
  // Meshes mostly list their vertices in identity order already.
  if (!std::is_sorted(work, work + n, slot_before)) std::sort(work, work + n, slot_before);
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Equal items are neighbours after the sort, so comparing with the previous one removes
    // duplicates. The projection distance is not part of the key: of duplicates that differ only
    // there, the first in list order is kept.
    if (m == 0 || work[i].k1 != work[i - 1].k1 || work[i].k2 != work[i - 1].k2) out[m++] = items[work[i].at];
    // Duplicates get the place of the vertex that was kept, so every slot that shares a position
    // leads to the same pair later.
    if (slot_of) slot_of[work[i].slot] = m - 1;
  }
  return m;
}

// Working arrays of one view, kept between calls and grown by doubling: the
// estimator runs for every plan, and fresh large blocks would be fresh pages.
struct ViewWork {
  FrameGenVertex* a = nullptr;
  FrameGenVertex* b = nullptr;
  Pair* pairs = nullptr;
  double* limits = nullptr;
  uint8_t* flags = nullptr;
  float* pa = nullptr;
  float* pb = nullptr;
  int32_t* idx = nullptr;
  int32_t* slot_of = nullptr;  // reference vertex slot (3 x prim + k) -> its place in b, -1 none
  int32_t* pair_of = nullptr;  // place in b -> its pair, -1 none
  SlotVertex* sorted = nullptr;
  FrameGenVertex* items = nullptr;
  PairColumns cols;
  size_t a_cap = 0, b_cap = 0;
  bool ready(size_t na, size_t nb) {
    if (na > a_cap) {
      void* p = std::realloc(a, 2 * na * sizeof(FrameGenVertex));
      // A failed realloc leaves the old block valid, and a and a_cap still describe it.
      if (!p) return false;
      a = static_cast<FrameGenVertex*>(p);
      a_cap = 2 * na;
    }
    if (nb > b_cap) {
      const size_t n = 2 * nb;
      bool ok = true;
      // The regrow call stands before ok, so the remaining arrays are still tried after one fails.
      // b_cap rises only when all of them have grown, otherwise the next call tries again.
      auto more = [&](auto*& ptr, size_t count) { ok = framegen_regrow(ptr, count) && ok; };
      more(b, n);
      more(pairs, n);
      more(limits, n);
      more(flags, n);
      more(pa, 3 * n);
      more(pb, 3 * n);
      more(idx, n);
      more(slot_of, n);
      more(pair_of, n);
      more(sorted, n);
      more(items, n);
      more(cols.v, 7 * n);
      if (!ok) return false;
      b_cap = n;
    }
    return true;
  }
};
// One set per thread, so estimates on different threads do not share buffers. The contents last
// only until the next estimate_view on the same thread, so results that must survive are copied
// into est and classes.
thread_local ViewWork t_work;

// Estimates one view; the view's reason is set on failure.
void estimate_view(const FrameGenPrimList* other, const FrameGenPrimList* reference, const FrameGenMatchConfig& c,
                   FrameGenCameraEstimate* est, FrameGenVertexClass* classes, int32_t v) {
  FrameGenViewEstimate& view = est->views[v];
  // The extra element keeps the requested size above zero when the list is empty or null.
  const size_t na_cap = 3 * static_cast<size_t>(other ? other->count : 0) + 1;
  const size_t nb_cap = 3 * static_cast<size_t>(reference->count) + 1;
  // The sort buffer serves both lists.
  if (allocation_refusals > 0 || !t_work.ready(na_cap, std::max(na_cap, nb_cap))) {
    if (allocation_refusals > 0) --allocation_refusals;
    view.reason = "out of memory";
    return;
  }
  ViewWork& w = t_work;
  // Both collect calls use the same sort and item buffers. That works because the first has
  // finished writing w.a before the second starts. Only the reference needs slot_of, as only its
  // vertices are classified.
  const int32_t na = other ? collect(other, view.area_key, w.a, w.sorted, nullptr, w.items) : 0;
  const int32_t nb = collect(reference, view.area_key, w.b, w.sorted, w.slot_of, w.items);
  view.vertex_count = static_cast<uint32_t>(nb);

  // Both lists are in identity order: one walk pairs them.
  int32_t n = 0, lo = 0;
  for (int32_t i = 0; i < nb; ++i) {
    const FrameGenVertex& b = w.b[i];
    w.pair_of[i] = -1;
    while (lo < na && w.a[lo].id < b.id) ++lo;
    int32_t best = -1;
    float d1 = 0.0f, d2 = 0.0f;
    bool second = false;
    // Scans from lo without moving it: several reference vertices can share an identity at
    // different positions, and the next one has to see the same candidates again.
    for (int32_t j = lo; j < na && w.a[j].id == b.id; ++j) {
      const float dx = w.a[j].x - b.x, dy = w.a[j].y - b.y, dz = w.a[j].z - b.z;
      const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (best < 0) {
        best = j;
        d1 = d;
      } else if (d < d1) {
        d2 = d1;
        second = true;
        best = j;
        d1 = d;
      } else if (!second || d < d2) {
        d2 = d;
        second = true;
      }
    }
    // With several candidates for one identity, the nearest must be at most half as far as the
    // runner-up, or the match is ambiguous and dropped. Distances 3 and 6 pass, 3 and 5 do not.
    // The negated comparison also drops NaN distances.
    if (best < 0 || (second && !(d1 <= 0.5f * d2))) continue;
    Pair& p = w.pairs[n];
    p.a[0] = w.a[best].x, p.a[1] = w.a[best].y, p.a[2] = w.a[best].z;
    p.b[0] = b.x, p.b[1] = b.y, p.b[2] = b.z;
    p.h = b.h;
    p.item = i;
    w.pair_of[i] = n;
    for (int k = 0; k < 3; ++k) {
      w.pa[3 * n + k] = p.a[k];
      w.pb[3 * n + k] = p.b[k];
    }
    w.limits[n] = inlier_limit(c, p);
    ++n;
  }
  view.pair_count = static_cast<uint32_t>(n);
  // n is the stride of the columns as well as the count, so it must be final before the loop below
  // fills them.
  w.cols.n = n;
  for (int32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      w.cols.v[static_cast<size_t>(k) * n + i] = w.pairs[i].a[k];
      w.cols.v[static_cast<size_t>(3 + k) * n + i] = w.pairs[i].b[k];
    }
    w.cols.v[static_cast<size_t>(6) * n + i] = w.limits[i];
  }
  // Also what happens when the other list is null or has nothing in this view: n is then 0.
  if (static_cast<uint32_t>(n) < c.min_pairs) {
    view.reason = "few pairs";
    return;
  }
  if (c.iterations < 1) {
    view.reason = "no consistent camera";
    return;
  }

  // The seed depends only on the number of pairs, so the same input draws the same samples and
  // gives the same estimate every time.
  uint32_t s = static_cast<uint32_t>(n) ^ 0x9e3779b9u;
  double best_model[7] = {};
  int32_t best_count = 0;
  for (int32_t it = 0; it < c.iterations; ++it) {
    const uint32_t s1 = s * 1664525u + 1013904223u;
    const uint32_t s2 = s1 * 1664525u + 1013904223u;
    const uint32_t s3 = s2 * 1664525u + 1013904223u;
    s = s3;
    // The low bits of such a generator repeat after a short cycle, so they are shifted out before
    // the remainder is taken.
    const int32_t i1 = static_cast<int32_t>((s1 >> 8) % static_cast<uint32_t>(n));
    const int32_t i2 = static_cast<int32_t>((s2 >> 8) % static_cast<uint32_t>(n));
    const int32_t i3 = static_cast<int32_t>((s3 >> 8) % static_cast<uint32_t>(n));
    // Three different pairs are needed to fix a rotation. A repeated pick is not redrawn; it uses
    // up one iteration.
    if (i1 == i2 || i2 == i3 || i1 == i3) continue;
    const int32_t pick[3] = {i1, i2, i3};
    double model[7];
    if (!framegen_fit_rigid(w.pa, w.pb, pick, 3, model)) continue;
    const int32_t count = count_inliers<false>(model, w.cols, nullptr, best_count);
    if (count > best_count) {
      best_count = count;
      std::memcpy(best_model, model, sizeof model);
      // Only a strictly larger count replaces the model, and none exceeds
      // every pair: the remaining samples cannot change it.
      if (best_count == n) break;
    }
  }
  if (best_count < 3) {
    view.reason = "no consistent camera";
    return;
  }
  // Refits the model to all its inliers instead of three samples, then does so again because the
  // better model can have other inliers. If the fit fails or fewer than three pairs remain, the
  // previous model stays.
  for (int round = 0; round < 2; ++round) {
    count_inliers<true>(best_model, w.cols, w.flags);
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i)
      if (w.flags[i]) w.idx[m++] = i;
    double model[7];
    if (m > 2 && framegen_fit_rigid(w.pa, w.pb, w.idx, m, model)) std::memcpy(best_model, model, sizeof model);
  }
  // Counts once more for the final model, which also refreshes the flags. The classification below
  // reads them, so they must not be left from an earlier round.
  view.inlier_count = static_cast<uint32_t>(count_inliers<true>(best_model, w.cols, w.flags));
  std::memcpy(view.rotation, best_model, 4 * sizeof(double));
  std::memcpy(view.translation, best_model + 4, 3 * sizeof(double));

  const double depth = typical_depth(w.b, nb);
  const double turn = 2.0 * std::acos(std::min(std::fabs(view.rotation[0]), 1.0));
  const double move = std::sqrt(view.translation[0] * view.translation[0] +
                                view.translation[1] * view.translation[1] +
                                view.translation[2] * view.translation[2]);
  // The first failed test gives the reason. Inliers must meet both the ratio and the absolute
  // minimum: with the defaults, 20 of 40 pairs meet the ratio of 0.5 but miss the minimum of 24.
  // The move limit scales with the scene's depth and is skipped when that is not positive.
  if (static_cast<float>(view.inlier_count) < static_cast<float>(view.pair_count) * c.min_inlier_ratio ||
      view.inlier_count < c.min_pairs)
    view.reason = "few inliers";
  else if (turn > c.max_turn)
    view.reason = "camera turned too far";
  else if (depth > 0.0 && move > depth * c.max_move_ratio)
    view.reason = "camera moved too far";
  else
    view.ok = 1;

  // A rejected view leaves its vertices as the caller initialised them, at FGV_NONE with view -1.
  if (view.ok) {
    for (int32_t i = 0; i < reference->count; ++i) {
      const FrameGenPrim& p = reference->items[i];
      if (p.area_key != view.area_key) continue;
      for (int k = 0; k < 3; ++k) {
        if (!p.vertex_id[k]) continue;
        FrameGenVertexClass& cl = classes[3 * i + k];
        // Every identified vertex of a good view starts as moving with the camera, even without a
        // pair. matched records whether a pair backs this up, which decides later whether a
        // neighbouring object vertex may change it.
        cl.kind = FGV_CAMERA;
        cl.view = static_cast<int8_t>(v);
        const int32_t place = w.slot_of[3 * i + k];
        const int32_t j = place >= 0 ? w.pair_of[place] : -1;
        cl.matched = j >= 0;
        if (j < 0) continue;
        const Pair& q = w.pairs[j];
        const float dx = q.a[0] - q.b[0], dy = q.a[1] - q.b[1], dz = q.a[2] - q.b[2];
        // An outlier that moved a believable distance is an object with its own motion and keeps
        // its position from the other list. At depth 1000 and a ratio of 0.25 the bound is 251
        // units; an outlier beyond it stays with the camera.
        if (!w.flags[j] && std::sqrt(dx * dx + dy * dy + dz * dz) < std::fabs(q.b[2]) * c.object_motion_ratio + 1.0f) {
          cl.kind = FGV_OBJECT;
          std::memcpy(cl.other, q.a, sizeof cl.other);
        }
      }
    }
  }
}

}  // namespace

void framegen_camera_fail_allocations(int32_t n) {
  allocation_refusals = n;
}

void framegen_match_config_defaults(FrameGenMatchConfig* c) {
  c->iterations = 64;
  c->inlier_px = 1.0f;
  c->min_inlier_ratio = 0.5f;
  c->min_pairs = 24;
  c->max_turn = 0.35f;
  c->max_move_ratio = 0.5f;
  c->object_motion_ratio = 0.25f;
  c->accept_partial = 0;
  c->suppress_small_views = 0;
}

int framegen_vertex_compare(const FrameGenVertex* a, const FrameGenVertex* b) {
  return vertex_order(*a, *b);
}

// out needs room for 3 x count vertices, the case where none repeats. A failed allocation returns
// 0, which looks the same as a view without identified vertices.
int framegen_collect_vertices(const FrameGenPrimList* list, uint32_t area_key, FrameGenVertex* out) {
  const size_t cap = 3 * static_cast<size_t>(list->count) + 1;
  SlotVertex* work = static_cast<SlotVertex*>(std::malloc(cap * sizeof(SlotVertex)));
  FrameGenVertex* items = static_cast<FrameGenVertex*>(std::malloc(cap * sizeof(FrameGenVertex)));
  const int32_t n = work && items ? collect(list, area_key, out, work, nullptr, items) : 0;
  std::free(work);
  std::free(items);
  return n;
}

// Expects a unit quaternion with the scalar part first and writes the matrix row by row; (1, 0, 0,
// 0) gives the identity. Any other length would distort the result, so framegen_fit_rigid
// normalises before calling it.
void framegen_quat_matrix(const double q[4], double m[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - w * z);
  m[2] = 2 * (x * z + w * y);
  m[3] = 2 * (x * y + w * z);
  m[4] = 1 - 2 * (x * x + z * z);
  m[5] = 2 * (y * z - w * x);
  m[6] = 2 * (x * z - w * y);
  m[7] = 2 * (y * z + w * x);
  m[8] = 1 - 2 * (x * x + y * y);
}

// Least-squares rotation and translation from other to reference over the chosen points. The
// rotation is the eigenvector with the largest eigenvalue of a symmetric 4x4 matrix built from the
// centred points, read as a quaternion. out receives the quaternion, then the translation; on
// failure it returns 0 and leaves out untouched.
int framegen_fit_rigid(const float* other, const float* reference, const int32_t* indices, int32_t count,
                       double out[7]) {
  if (count <= 0) return 0;
  // Centring on the means separates the two problems: the rotation is solved without the
  // translation, which follows from it at the end.
  double ca[3] = {}, cb[3] = {};
  for (int32_t i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) {
      ca[k] += other[3 * indices[i] + k];
      cb[k] += reference[3 * indices[i] + k];
    }
  for (int k = 0; k < 3; ++k) {
    ca[k] /= count;
    cb[k] /= count;
  }
  // Nine independent sums, each in index order.
  double Sxx = 0, Sxy = 0, Sxz = 0, Syx = 0, Syy = 0, Syz = 0, Szx = 0, Szy = 0, Szz = 0;
  for (int32_t i = 0; i < count; ++i) {
    const float* a = other + 3 * indices[i];
    const float* b = reference + 3 * indices[i];
    const double ax = a[0] - ca[0], ay = a[1] - ca[1], az = a[2] - ca[2];
    const double bx = b[0] - cb[0], by = b[1] - cb[1], bz = b[2] - cb[2];
    Sxx += ax * bx, Sxy += ax * by, Sxz += ax * bz;
    Syx += ay * bx, Syy += ay * by, Syz += ay * bz;
    Szx += az * bx, Szy += az * by, Szz += az * bz;
  }
  double N[4][4];
  N[0][0] = Sxx + Syy + Szz;
  N[0][1] = Syz - Szy;
  N[0][2] = Szx - Sxz;
  N[0][3] = Sxy - Syx;
  N[1][1] = Sxx - Syy - Szz;
  N[1][2] = Sxy + Syx;
  N[1][3] = Szx + Sxz;
  N[2][2] = -Sxx + Syy - Szz;
  N[2][3] = Syz + Szy;
  N[3][3] = -Sxx - Syy + Szz;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < r; ++c) N[r][c] = N[c][r];
  double V[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  static const int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  // Jacobi sweeps: each rotation zeroes one off-diagonal pair and may disturb the others, so all
  // six are repeated until their squares sum to almost nothing. V collects the rotations, and its
  // columns end up as the eigenvectors.
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0.0;
    for (const auto& pq : kPairs) off += N[pq[0]][pq[1]] * N[pq[0]][pq[1]];
    if (off < 1e-30) break;
    for (const auto& pq : kPairs) {
      const int p = pq[0], q = pq[1];
      // Skips entries that are already practically zero, which would otherwise be divided by in
      // the next line.
      if (std::fabs(N[p][q]) < 1e-300) continue;
      const double theta = (N[q][q] - N[p][p]) / (2.0 * N[p][q]);
      const double sg = theta >= 0.0 ? 1.0 : -1.0;
      // The smaller of the two possible tangents, so no turn exceeds 45 degrees, which keeps the
      // sweeps stable. Equal diagonal entries give theta 0, t = 1 and c = s = 0.7071.
      const double t = sg / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
      const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
      // N <- J^T N J, V <- V J, with J = I except Jpp = Jqq = c, Jpq = s, Jqp = -s.
      for (int k = 0; k < 4; ++k) {  // columns: N J
        const double np = N[k][p], nq = N[k][q];
        N[k][p] = c * np - s * nq;
        N[k][q] = s * np + c * nq;
        const double vp = V[k][p], vq = V[k][q];
        V[k][p] = c * vp - s * vq;
        V[k][q] = s * vp + c * vq;
      }
      for (int k = 0; k < 4; ++k) {  // rows: J^T (N J)
        const double np = N[p][k], nq = N[q][k];
        N[p][k] = c * np - s * nq;
        N[q][k] = s * np + c * nq;
      }
      // The rotation annihilates this pair; what arithmetic leaves there is
      // rounding, which would keep the sweeps going to their limit.
      N[p][q] = N[q][p] = 0.0;
    }
  }
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (N[i][i] > N[best][best]) best = i;
  double q[4] = {V[0][best], V[1][best], V[2][best], V[3][best]};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Written as a negation so that NaN coordinates, which make the length NaN, are refused as well.
  if (!(len > 0.0)) return 0;
  for (double& e : q) e /= len;
  // q and -q are the same rotation; a non-negative scalar part gives each one a single form.
  if (q[0] < 0.0)
    for (double& e : q) e = -e;
  double m[9];
  framegen_quat_matrix(q, m);
  for (int i = 0; i < 4; ++i) out[i] = q[i];
  // The translation that carries the rotated mean of the other points onto the mean of the
  // reference points.
  for (int r = 0; r < 3; ++r) out[4 + r] = cb[r] - (m[3 * r] * ca[0] + m[3 * r + 1] * ca[1] + m[3 * r + 2] * ca[2]);
  return 1;
}

// Returns 1 when the classes can be used. est is always reset first; classes must hold 3 x count
// entries and is not touched when the reference is null or empty. A null other list is allowed and
// simply yields no pairs.
int framegen_estimate_camera(const FrameGenPrimList* other, const FrameGenPrimList* reference,
                             const FrameGenMatchConfig* config, FrameGenCameraEstimate* est,
                             FrameGenVertexClass* classes) {
  *est = FrameGenCameraEstimate{};
  est->suppress_small_views = config->suppress_small_views;
  const int32_t count = reference ? reference->count : 0;
  est->prim_count = static_cast<uint32_t>(count);
  if (count <= 0) {
    est->reason = "no projections";
    return 0;
  }
  for (int32_t i = 0; i < 3 * count; ++i) classes[i] = FrameGenVertexClass{FGV_NONE, -1, 0, 0, {0, 0, 0}};

  uint32_t keys[4];
  int32_t counted[4] = {};
  int32_t views = 0;
  // Views are numbered by first appearance. Triangles without any identity open none, and a fifth
  // area key fails the whole estimate rather than ignoring part of the picture.
  for (int32_t i = 0; i < count; ++i) {
    const FrameGenPrim& p = reference->items[i];
    if (!is_identified(p)) continue;
    int32_t v = 0;
    while (v < views && keys[v] != p.area_key) ++v;
    if (v == views) {
      if (views == 4) {
        est->reason = "too many views";
        return 0;
      }
      keys[views++] = p.area_key;
    }
    ++counted[v];
  }
  if (views == 0) {
    est->reason = "no projections";
    return 0;
  }
  est->view_count = static_cast<uint32_t>(views);
  for (int32_t v = 0; v < views; ++v) {
    est->views[v].area_key = keys[v];
    // Takes the area from the first triangle with this key, identified or not.
    for (int32_t i = 0; i < count; ++i)
      if (reference->items[i].area_key == keys[v]) {
        std::memcpy(est->views[v].area, reference->items[i].area, sizeof est->views[v].area);
        break;
      }
  }

  bool failed = false, any_ok = false;
  for (int32_t v = 0; v < views; ++v) {
    estimate_view(other, reference, *config, est, classes, v);
    if (est->views[v].ok) {
      any_ok = true;
    } else if (static_cast<uint32_t>(counted[v]) >= config->min_pairs) {
      // Only a view with at least min_pairs identified triangles can fail the estimate. A smaller
      // one, say 10 triangles against a minimum of 24, just stays unclassified. The first such
      // failure gives the overall reason.
      failed = true;
      if (!est->reason) est->reason = est->views[v].reason;
    }
  }
  if (failed) {
    // Without accept_partial, one large failed view voids the others too, so kinds already set by
    // good views are cleared.
    if (!config->accept_partial || !any_ok) {
      for (int32_t i = 0; i < 3 * count; ++i) classes[i].kind = FGV_NONE;
      return 0;
    }
    for (int32_t i = 0; i < 3 * count; ++i) {
      FrameGenVertexClass& c = classes[i];
      if (c.view >= 0 && !est->views[c.view].ok) c.kind = FGV_NONE, c.view = -1;
    }
  }
  est->ok = 1;

  for (int32_t i = 0; i < count; ++i) {
    FrameGenVertexClass* c = classes + 3 * i;
    // An unmatched corner next to an object vertex more likely belongs to that object than to the
    // background, so it becomes a neighbour. Corners with a pair of their own keep the camera.
    if (c[0].kind == FGV_OBJECT || c[1].kind == FGV_OBJECT || c[2].kind == FGV_OBJECT)
      for (int k = 0; k < 3; ++k)
        if (c[k].kind == FGV_CAMERA && !c[k].matched) c[k].kind = FGV_NEIGHBOUR;
    const int tagged = (c[0].kind != FGV_NONE) + (c[1].kind != FGV_NONE) + (c[2].kind != FGV_NONE);
    // Corners without identity were never classified. If the triangle has one or two classified
    // corners they join as neighbours and take over a view from those; triangles with none or all
    // three need nothing.
    if (tagged == 1 || tagged == 2) {
      const int8_t view = c[2].view >= 0 ? c[2].view : c[1].view >= 0 ? c[1].view : c[0].view;
      for (int k = 0; k < 3; ++k)
        if (c[k].kind == FGV_NONE && reference->items[i].vertex_id[k] == 0) {
          c[k].kind = FGV_NEIGHBOUR;
          c[k].view = view;
        }
    }
  }
  // Counted last, after the neighbour rules have changed kinds; the four totals add up to 3 x
  // count.
  for (int32_t i = 0; i < 3 * count; ++i) {
    switch (classes[i].kind) {
      case FGV_CAMERA:
        ++est->camera_vertices;
        break;
      case FGV_OBJECT:
        ++est->object_vertices;
        break;
      case FGV_NEIGHBOUR:
        ++est->neighbour_vertices;
        break;
      default:
        ++est->unclassified_vertices;
        break;
    }
  }
  return 1;
}
