// Vertex motion and interpolated view transforms of frame generation.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gl/framegen_camera.h"

namespace {

// Moves the corners of one frame's triangles to where they belong at a fraction between two
// frames, and offers the same view transform as a matrix. The main pass projects corners of known
// depth, lends motion to those without depth from nearby edges or triangles, averages corners that
// coincide, then adds the result to the drawn positions. That order matters, since each pass reads
// displacements left by the one before. Triangles without vertex identities are matched
// separately, by key and drawing order. Working arrays and hash tables persist per thread, so
// their contents mean nothing from one call to the next.
struct Rot {
  double r[9], rf[9];  // full rotation and the one carried to the fraction
};

// The partial rotation of a view's quaternion at fraction f (half-angle slerp
// from the identity).
void view_rotations(const double q[4], double f, Rot* out) {
  framegen_quat_matrix(q, out->r);
  // q and -q are the same rotation; the absolute value here and the sign below choose the one with
  // the smaller angle, so the partial turn goes the short way round.
  const double c = std::min(std::fabs(q[0]), 1.0);
  const double half = std::acos(c);
  const double s = std::sqrt(std::max(1.0 - c * c, 0.0));
  double p[4] = {1.0, 0.0, 0.0, 0.0};
  // With almost no rotation the axis would be a division by nearly zero, so the partial rotation
  // stays the identity.
  if (s > 1e-9) {
    // This is the half angle times f. For a 60 degree turn at f = 0.5, half is 30 degrees and a is
    // 15, the half angle of a 30 degree turn.
    const double a = 2.0 * half * 0.5 * f;
    const double sign = q[0] < 0.0 ? -1.0 : 1.0;
    p[0] = std::cos(a);
    for (int k = 0; k < 3; ++k) p[1 + k] = std::sin(a) * sign * q[1 + k] / s;
  }
  framegen_quat_matrix(p, out->rf);
}

// m = rf * r^T
void carried(const Rot& rot, double m[9]) {
  // Both factors are indexed by row, which transposes r. At f = 1 the two rotations cancel to the
  // identity; at f = 0 only the inverse of the full rotation remains.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0.0;
      for (int k = 0; k < 3; ++k) v += rot.rf[3 * i + k] * rot.r[3 * j + k];
      m[3 * i + j] = v;
    }
}

struct HashEntry {
  int32_t kx, ky;
  // Sums of the displacements added under this key; readers divide them by count.
  float dx, dy;
  uint32_t count;
  uint32_t stamp;  // the table use that wrote the entry; any other is free
};

// An open-addressing table that keeps its storage between calls: clearing
// a table sized for every vertex of a frame (hundreds of kilobytes) on each
// call cost more than the probing, so an entry counts as free unless it
// carries the current use's stamp. The probing range is the size the
// contents need (a power of two, at least 64 and twice the adders), so the
// table is never more than half full whatever the storage holds.
struct Hash {
  HashEntry* e = nullptr;
  uint32_t mask = 0;
  uint32_t stamp = 0;
  size_t capacity = 0;
  // Starts a new use with room for the given number of insertions. On failure the table has no
  // storage and must not be probed.
  bool make(uint32_t adders) {
    uint32_t size = 64;
    while (size < 2ull * adders) size *= 2;
    if (size > capacity) {
      std::free(e);
      e = static_cast<HashEntry*>(std::calloc(size, sizeof(HashEntry)));
      capacity = e ? size : 0;
      // Fresh storage is zeroed, and the increment below makes the first use 1, so no new entry
      // looks current.
      stamp = 0;
      if (!e) return false;
    }
    if (++stamp == 0) {  // the stamps wrapped: old entries could look current
      std::memset(e, 0, capacity * sizeof(HashEntry));
      stamp = 1;
    }
    mask = size - 1;
    return true;
  }
  uint32_t home(int32_t kx, int32_t ky) const {
    // Unsigned arithmetic lets negative keys wrap with a defined result.
    return (static_cast<uint32_t>(ky) * 19349663u ^ static_cast<uint32_t>(kx) * 73856093u) & mask;
  }
  HashEntry* find(int32_t kx, int32_t ky, bool insert) { return find_from(home(kx, ky), kx, ky, insert); }
  HashEntry* find_from(uint32_t slot, int32_t kx, int32_t ky, bool insert) {
    // Nothing is removed during a use, so the first free entry proves the key absent. The count
    // bounds the walk to one round of the table.
    for (uint32_t n = 0; n <= mask; ++n, slot = (slot + 1) & mask) {
      HashEntry& h = e[slot];
      if (h.stamp != stamp) {
        if (!insert) return nullptr;
        h = HashEntry{kx, ky, 0.0f, 0.0f, 0, stamp};
        return &h;
      }
      if (h.kx == kx && h.ky == ky) return &h;
    }
    return nullptr;
  }
};

// The working arrays of the motion analysis, kept between calls and grown as
// frames need (it runs for every plan and every generated frame).
struct MotionWork {
  float* dx = nullptr;
  float* dy = nullptr;
  float* best = nullptr;
  uint8_t* placed = nullptr;
  // Used twice in a call: first as the links of the grid's cell lists, then as each vertex's table
  // entry during welding.
  int32_t* next = nullptr;
  int32_t* kx = nullptr;
  int32_t* ky = nullptr;
  uint32_t* home = nullptr;
  int32_t* head = nullptr;
  size_t vertices = 0, cells = 0;
  Hash t1, t2;
  bool ready(size_t nv) {
    if (nv <= vertices) return true;
    bool ok = true;
    auto more = [&](auto*& ptr) { ok = framegen_regrow(ptr, nv) && ok; };
    more(dx), more(dy), more(best), more(placed), more(next), more(kx), more(ky), more(home);
    // The size is raised only when every array has grown, so after a partial failure the next call
    // tries them all again.
    if (ok) vertices = nv;
    return ok;
  }
  bool ready_cells(size_t n) {
    if (n <= cells) return true;
    if (!framegen_regrow(head, n)) return false;
    cells = n;
    return true;
  }
};
thread_local MotionWork t_motion;

// lrint at a sixteenth of a pixel; on x86-64 lrintf is this one conversion
// (the current rounding mode, the same answer for every input), done inline.
int32_t key16(float v) {
#if defined(__x86_64__)
  // For example, 10.02 gives 160.32 and key 160, while 10.04 gives 160.64 and key 161: close
  // positions can still fall either side of a rounding boundary.
  return static_cast<int32_t>(_mm_cvtss_si64(_mm_set_ss(v * 16.0f)));
#else
  return static_cast<int32_t>(std::lrint(v * 16.0f));
#endif
}

// The recorder stores zero identities when no vertex record matched the triangle, so such a
// triangle has no usable view positions.
bool identified(const FrameGenPrim& p) {
  return p.vertex_id[0] || p.vertex_id[1] || p.vertex_id[2];
}

}  // namespace

// Here f = 1 is the reference frame as drawn and f = 0 is the other frame. xs, ys and cls need
// three elements per primitive. An early return leaves the reference positions in xs and ys, and
// the estimate's vertex counts as they were.
void framegen_estimate_motion(const FrameGenPrimList* ref, FrameGenCameraEstimate* est,
                              const FrameGenVertexClass* cls, double f, float* xs, float* ys,
                              FrameGenViewGaps* gaps) {
  if (gaps) std::memset(gaps, 0, sizeof *gaps);
  const int32_t np = ref ? ref->count : 0;
  const int32_t nv = 3 * np;
  for (int32_t i = 0; i < np; ++i)
    for (int k = 0; k < 3; ++k) {
      xs[3 * i + k] = ref->items[i].sx[k];
      ys[3 * i + k] = ref->items[i].sy[k];
    }
  // The negated comparison also turns away a NaN fraction.
  if (!est || !(f < 1.0) || !est->ok || np == 0) return;
  if (f < 0.0) f = 0.0;
  const int32_t views = static_cast<int32_t>(std::min<uint32_t>(est->view_count, 4));
  double m[4][9];
  for (int32_t v = 0; v < views; ++v) {
    Rot r;
    view_rotations(est->views[v].rotation, f, &r);
    carried(r, m[v]);
  }

  MotionWork& w = t_motion;
  if (!w.ready(static_cast<size_t>(nv))) return;
  float* const dx = w.dx;
  float* const dy = w.dy;
  float* const best = w.best;
  uint8_t* const placed = w.placed;
  uint32_t near = 0, disagree = 0, neighbours = 0;
  for (int32_t i = 0; i < nv; ++i) {
    dx[i] = dy[i] = 0.0f;
    placed[i] = 0;
    // The farthest, in pixels, that a neighbour may lie from an edge and still follow it; it
    // shrinks as nearer edges are found.
    best[i] = 0.75f;
    const FrameGenVertexClass& c = cls[i];
    if (c.kind == FGV_NEIGHBOUR) ++neighbours;
    if (c.kind != FGV_CAMERA && c.kind != FGV_OBJECT) continue;
    const FrameGenPrim& p = ref->items[i / 3];
    const int k = i % 3;
    const double px = p.view_pos[3 * k], py = p.view_pos[3 * k + 1], pz = p.view_pos[3 * k + 2];
    // Too close to the eye plane to divide by, or NaN: the vertex keeps zero motion but still
    // takes part in welding.
    if (!(pz >= 1.0)) continue;
    double q[3];
    if (c.kind == FGV_OBJECT) {
      // A moving object's vertex goes in a straight line from its position in the other frame (f =
      // 0) to its own (f = 1).
      q[0] = c.other[0] + (px - c.other[0]) * f;
      q[1] = c.other[1] + (py - c.other[1]) * f;
      q[2] = c.other[2] + (pz - c.other[2]) * f;
    } else {
      if (c.view < 0 || c.view >= views) continue;
      const double* t = est->views[c.view].translation;
      const double* mm = m[static_cast<int>(c.view)];
      // The translation is removed, the carried rotation applied and f of the translation put
      // back. At f = 1 this returns the vertex itself, so it has no displacement.
      const double d[3] = {px - t[0], py - t[1], pz - t[2]};
      for (int r = 0; r < 3; ++r) q[r] = mm[3 * r] * d[0] + mm[3 * r + 1] * d[1] + mm[3 * r + 2] * d[2] + f * t[r];
    }
    // Depth may not fall below a quarter of the original, nor below 16. A vertex at 1000 that
    // arrives at 100 is projected at 250 and counted as near; the planner rejects an estimate with
    // any near vertex.
    const double limit = std::max(0.25 * pz, 16.0);
    double depth = q[2];
    if (q[2] < limit) {
      ++near;
      depth = limit;
    }
    const double h = p.proj_dist[k];
    // Only the difference of two projections is kept, so the screen centre cancels and the drawn
    // position stays the base. With h = 300, a vertex at x 100 whose depth goes from 600 to 500
    // moves from 50 to 60, so dx is 10.
    dx[i] = static_cast<float>(q[0] * h / depth - px * h / pz);
    dy[i] = static_cast<float>(q[1] * h / depth - py * h / pz);
  }

  // Neighbours that lie on an edge between two moving vertices move with it.
  if (neighbours > 0) {
    int32_t cx0 = 128, cy0 = 128, cx1 = -64, cy1 = -64;
    for (int32_t i = 0; i < nv; ++i) {
      const int32_t gx = static_cast<int32_t>(std::floor(xs[i] * 0.0625f));
      const int32_t gy = static_cast<int32_t>(std::floor(ys[i] * 0.0625f));
      cx0 = std::min(cx0, gx), cx1 = std::max(cx1, gx), cy0 = std::min(cy0, gy), cy1 = std::max(cy1, gy);
    }
    // Cells are 16 pixels wide. The clamp holds the grid to at most 193 cells a side, however far
    // off screen some vertices lie.
    cx0 = std::clamp(cx0, -64, 128), cx1 = std::clamp(cx1, -64, 128);
    cy0 = std::clamp(cy0, -64, 128), cy1 = std::clamp(cy1, -64, 128);
    const int32_t gw = cx1 - cx0 + 1, gh = cy1 - cy0 + 1;
    // Without a grid both neighbour passes are skipped, and those vertices can gain motion only
    // from welding.
    int32_t* const head = gw > 0 && gh > 0 && w.ready_cells(static_cast<size_t>(gw) * gh) ? w.head : nullptr;
    int32_t* const next = w.next;
    if (head) {
      std::fill(head, head + gw * gh, -1);
      for (int32_t i = 0; i < nv; ++i) {
        if (cls[i].kind != FGV_NEIGHBOUR) continue;
        const float fx = std::floor(xs[i] * 0.0625f), fy = std::floor(ys[i] * 0.0625f);
        // Tested as floats, before the conversion to an integer, so a NaN or far position never
        // becomes a cell index.
        if (!(fx >= cx0 && fx <= cx1 && fy >= cy0 && fy <= cy1)) continue;
        const int32_t cell = (static_cast<int32_t>(fy) - cy0) * gw + (static_cast<int32_t>(fx) - cx0);
        next[i] = head[cell];
        head[cell] = i;
      }
      static const int kEdges[3][2] = {{0, 1}, {1, 2}, {2, 0}};
      for (int32_t p = 0; p < np; ++p)
        for (const auto& e : kEdges) {
          const int32_t i0 = 3 * p + e[0], i1 = 3 * p + e[1];
          const uint8_t k0 = cls[i0].kind, k1 = cls[i1].kind;
          // Both ends must have motion of their own. Neighbours are never used as ends, so what is
          // written to them below cannot feed into a later edge.
          if ((k0 != FGV_CAMERA && k0 != FGV_OBJECT) || (k1 != FGV_CAMERA && k1 != FGV_OBJECT)) continue;
          const double x0 = xs[i0], y0 = ys[i0], ddx = xs[i1] - x0, ddy = ys[i1] - y0;
          const double len = ddx * ddx + ddy * ddy;
          if (!(len >= 1.0)) continue;
          const int32_t ax = std::clamp(static_cast<int32_t>(std::floor(std::min(x0, x0 + ddx) * 0.0625)), cx0, cx1);
          const int32_t bx = std::clamp(static_cast<int32_t>(std::floor(std::max(x0, x0 + ddx) * 0.0625)), cx0, cx1);
          const int32_t ay = std::clamp(static_cast<int32_t>(std::floor(std::min(y0, y0 + ddy) * 0.0625)), cy0, cy1);
          const int32_t by = std::clamp(static_cast<int32_t>(std::floor(std::max(y0, y0 + ddy) * 0.0625)), cy0, cy1);
          // A long diagonal edge covers a large box of cells; a box of 64 by 64 is still searched,
          // a larger one is not.
          if (static_cast<int64_t>(bx - ax + 1) * (by - ay + 1) > 4096) continue;
          for (int32_t gy = ay; gy <= by; ++gy)
            for (int32_t gx = ax; gx <= bx; ++gx)
              for (int32_t v = head[(gy - cy0) * gw + (gx - cx0)]; v >= 0; v = next[v]) {
                const double u = ((xs[v] - x0) * ddx + (ys[v] - y0) * ddy) / len;
                if (!(u > 0.0 && u < 1.0)) continue;
                const double ex = xs[v] - (x0 + u * ddx), ey = ys[v] - (y0 + u * ddy);
                const double dist = std::sqrt(ex * ex + ey * ey);
                // The nearest edge wins, and the first one found wins a tie.
                if (!(dist < best[v])) continue;
                best[v] = static_cast<float>(dist);
                // The motion is blended by the position along the edge: ends moving 4 and 8 pixels
                // give 5 at a quarter of the way.
                dx[v] = static_cast<float>(dx[i0] + (dx[i1] - dx[i0]) * u);
                dy[v] = static_cast<float>(dy[i0] + (dy[i1] - dy[i0]) * u);
                placed[v] = 1;
              }
        }

      // Neighbours off an edge take their primitive's average motion.
      Hash& t1 = w.t1;
      if (t1.make(neighbours)) {
        for (int32_t p = 0; p < np; ++p) {
          double ax = 0.0, ay = 0.0;
          int n = 0;
          for (int k = 0; k < 3; ++k) {
            const int32_t i = 3 * p + k;
            if ((cls[i].kind == FGV_CAMERA || cls[i].kind == FGV_OBJECT) && !std::isnan(dx[i])) {
              ax += dx[i], ay += dy[i];
              ++n;
            }
          }
          if (n == 0) continue;
          ax /= n, ay /= n;
          // The greatest squared distance of a corner's motion from the average; above 1 the
          // corners differ from it by more than a pixel, and each neighbour served is counted as
          // disagreeing.
          double spread = 0.0;
          for (int k = 0; k < 3; ++k) {
            const int32_t i = 3 * p + k;
            if ((cls[i].kind == FGV_CAMERA || cls[i].kind == FGV_OBJECT) && !std::isnan(dx[i]))
              spread = std::max(spread, (dx[i] - ax) * (dx[i] - ax) + (dy[i] - ay) * (dy[i] - ay));
          }
          for (int k = 0; k < 3; ++k) {
            const int32_t i = 3 * p + k;
            if (cls[i].kind != FGV_NEIGHBOUR || placed[i]) continue;
            // Contributions are gathered by position, so triangles meeting at a point agree:
            // averages of 2 and 4 give 3 to every unplaced neighbour there.
            if (HashEntry* h = t1.find(key16(xs[i]), key16(ys[i]), true)) {
              h->dx += static_cast<float>(ax);
              h->dy += static_cast<float>(ay);
              ++h->count;
            }
            if (spread > 1.0) ++disagree;
          }
        }
        for (int32_t i = 0; i < nv; ++i) {
          if (cls[i].kind != FGV_NEIGHBOUR || placed[i]) continue;
          if (const HashEntry* h = t1.find(key16(xs[i]), key16(ys[i]), false)) {
            dx[i] = h->dx / h->count;
            dy[i] = h->dy / h->count;
          }
        }
      }
    }
  }

  // Welding: vertices at the same sixteenth of a pixel in one view move alike.
  // Each vertex's entry is remembered from the adding walk, so the averaging
  // walk does not probe again.
  // The entries are scattered over a table larger than the caches: the
  // keys and home slots are worked out first, so that each entry can be
  // fetched a few vertices before it is probed.
  Hash& t2 = w.t2;
  // If the table cannot be made, vertices keep their separate motions. Otherwise coinciding ones
  // share the mean, so motions of 2.0 and 2.5 both become 2.25 and the shared corner does not
  // split.
  if (t2.make(static_cast<uint32_t>(nv))) {
    int32_t* const entry = w.next;
    int32_t* const kxs = w.kx;
    int32_t* const kys = w.ky;
    uint32_t* const homes = w.home;
    for (int32_t i = 0; i < nv; ++i) {
      // The view goes into the top byte, so equal positions in different views are not averaged
      // together.
      kxs[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(cls[i].view)) << 24 ^
                                    static_cast<uint32_t>(key16(xs[i])));
      kys[i] = key16(ys[i]);
      homes[i] = t2.home(kxs[i], kys[i]);
    }
    constexpr int32_t kAhead = 12;
    for (int32_t i = 0; i < nv; ++i) {
      if (i + kAhead < nv) __builtin_prefetch(&t2.e[homes[i + kAhead]], 1);
      entry[i] = -1;
      if (cls[i].kind == FGV_NONE) continue;
      HashEntry* h = t2.find_from(homes[i], kxs[i], kys[i], true);
      if (!h) continue;
      h->dx += dx[i];
      h->dy += dy[i];
      ++h->count;
      // An index stays good for the averaging walk because the table does not grow or move during
      // a use.
      entry[i] = static_cast<int32_t>(h - t2.e);
    }
    for (int32_t i = 0; i < nv; ++i) {
      if (entry[i] < 0) continue;
      const HashEntry& h = t2.e[entry[i]];
      dx[i] = h.dx / h.count;
      dy[i] = h.dy / h.count;
    }
  }

  est->near_vertices = near;
  est->disagreeing_vertices = disagree;

  if (est->suppress_small_views) {
    double largest = 0.0;
    for (int32_t v = 0; v < views; ++v) {
      const float* a = est->views[v].area;
      largest = std::max(largest, static_cast<double>(a[2] - a[0]) * (a[3] - a[1]));
    }
    // For a largest view of 320 by 240 the threshold is 11520 square pixels, so a view of 100 by
    // 100 is held still.
    const double threshold = 0.15 * largest;
    for (int32_t i = 0; i < nv; ++i) {
      const int v = cls[i].view;
      if (v < 0 || v >= views) continue;
      const float* a = est->views[v].area;
      if (static_cast<double>(a[2] - a[0]) * (a[3] - a[1]) < threshold) dx[i] = dy[i] = 0.0f;
    }
  }

  for (int32_t i = 0; i < nv; ++i) {
    // The position before the move decides whether a vertex lay on the view's border.
    const float x = xs[i], y = ys[i];
    xs[i] += dx[i];
    ys[i] += dy[i];
    if (!gaps) continue;
    const int v = cls[i].view;
    if (v < 0 || v >= views || cls[i].kind == FGV_NONE || std::isnan(dx[i])) continue;
    const float* a = est->views[v].area;
    float* g = gaps->side[v];
    // Records the largest inward pull from the left border; the other sides follow alike. With the
    // border at 0, a vertex at 0 moving 3 leaves a gap of 3, while one at -10 moving 3 still
    // covers it.
    if (x <= a[0] + 1) g[0] = std::max(g[0], x + dx[i] - a[0]);
    if (y <= a[1] + 1) g[1] = std::max(g[1], y + dy[i] - a[1]);
    if (x >= a[2] - 1) g[2] = std::max(g[2], a[2] - (x + dx[i]));
    if (y >= a[3] - 1) g[3] = std::max(g[3], a[3] - (y + dy[i]));
  }
}

void framegen_track_flat_prims(const FrameGenPrimList* ref, const FrameGenPrimList* other, double g, float* xs,
                               float* ys, float limit) {
  // Here g runs from ref towards other, the opposite sense to f above. xs and ys must already hold
  // positions, since unmatched triangles are left untouched.
  if (!(g > 0.0 && g < 1.0) || !ref || !other || ref->count == 0) return;
  int32_t cursor = 0;
  for (int32_t i = 0; i < ref->count; ++i) {
    const FrameGenPrim& r = ref->items[i];
    if (identified(r)) continue;
    int32_t tried = 0;
    // Only eight unidentified candidates are tried past the last match, which bounds the search;
    // identified ones do not count.
    for (int32_t j = cursor; j < other->count && tried < 8; ++j) {
      const FrameGenPrim& o = other->items[j];
      if (identified(o)) continue;
      ++tried;
      if (o.prim_key != r.prim_key || o.area_key != r.area_key) continue;
      float d[6];
      bool within = true, moved = false;
      for (int k = 0; k < 3; ++k) {
        d[2 * k] = o.sx[k] - r.sx[k];
        d[2 * k + 1] = o.sy[k] - r.sy[k];
      }
      for (float e : d) {
        // A NaN difference also fails the limit.
        if (!(std::fabs(e) <= limit)) within = false;
        if (e != 0.0f) moved = true;
      }
      if (within && moved)
        for (int k = 0; k < 3; ++k) {
          xs[3 * i + k] = static_cast<float>(r.sx[k] + d[2 * k] * g);
          ys[3 * i + k] = static_cast<float>(r.sy[k] + d[2 * k + 1] * g);
        }
      // A match is used up even when it did not move or moved too far. Matches therefore keep the
      // drawing order, and repeated identical triangles pair off one by one.
      cursor = j + 1;
      break;
    }
  }
}

void framegen_flag_moving_flat(const FrameGenPrimList* list, const FrameGenPrimList* other, float limit,
                               uint8_t* flags) {
  if (!list || !flags) return;
  // Cleared first, so no other list or a failed allocation means nothing is flagged.
  std::memset(flags, 0, list->count);
  if (!other || list->count == 0) return;
  const size_t nv = 3 * static_cast<size_t>(list->count);
  float* xs = static_cast<float*>(std::malloc(nv * sizeof(float)));
  float* ys = static_cast<float*>(std::malloc(nv * sizeof(float)));
  if (xs && ys) {
    for (int32_t i = 0; i < list->count; ++i)
      for (int k = 0; k < 3; ++k) {
        xs[3 * i + k] = list->items[i].sx[k];
        ys[3 * i + k] = list->items[i].sy[k];
      }
    // Any fraction strictly between 0 and 1 would do: only whether a position changed is read, and
    // the copies are discarded.
    framegen_track_flat_prims(list, other, 0.5, xs, ys, limit);
    for (int32_t i = 0; i < list->count; ++i) {
      const FrameGenPrim& p = list->items[i];
      const float w = std::max({p.sx[0], p.sx[1], p.sx[2]}) - std::min({p.sx[0], p.sx[1], p.sx[2]});
      const float h = std::max({p.sy[0], p.sy[1], p.sy[2]}) - std::min({p.sy[0], p.sy[1], p.sy[2]});
      // Triangles more than 48 pixels wide or high are not flagged, even if they moved.
      if (!(w <= 48.0f && h <= 48.0f)) continue;
      for (int k = 0; k < 3; ++k)
        if (!(xs[3 * i + k] == p.sx[k]) || !(ys[3 * i + k] == p.sy[k])) flags[i] = 1;
    }
  }
  std::free(xs);
  std::free(ys);
}

// Gives one view's transform in the form matrix times point plus offset, equal to what camera
// vertices go through above. Returns 0 with the outputs untouched for a missing estimate or a view
// out of range.
int framegen_slerp(const FrameGenCameraEstimate* est, int32_t view, double f, float matrix[9], float offset[3]) {
  if (!est || view < 0 || static_cast<uint32_t>(view) >= est->view_count || view >= 4) return 0;
  Rot r;
  view_rotations(est->views[view].rotation, f, &r);
  double m[9];
  carried(r, m);
  const double* t = est->views[view].translation;
  for (int i = 0; i < 9; ++i) matrix[i] = static_cast<float>(m[i]);
  // Expanding m (p - t) + f t leaves f t - m t as the constant part; at f = 1 it vanishes.
  for (int i = 0; i < 3; ++i)
    offset[i] = static_cast<float>(f * t[i] - (m[3 * i] * t[0] + m[3 * i + 1] * t[1] + m[3 * i + 2] * t[2]));
  return 1;
}
