// Geometry capture: transforms recorded at the GTE and values recorded in
// guest memory, paired between frames and interpolated for in-between passes.
#include "gl/geocap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/bus.h"
#include "gl/pass.h"
#include "gpu/gte.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// A row of a 4096-scaled rotation passes rotation_valid when its length lies between 3932.16 and
// 4259.84. Two rows count as perpendicular while their dot product stays within kDotSlack.
constexpr double kRowSlack = 163.84;     // 4 % of 4096
constexpr double kDotSlack = 671088.64;  // 4 % of 4096 squared
// Used both for the trial in gtecap_end_frame and for the replay in gtecap_hook. The two must
// agree, or a record marked interpolable could be refused during replay.
constexpr double kReplayAngle = 1.2;     // radians

int32_t round_nearest(double v) {
  return static_cast<int32_t>(std::lround(v));
}

int16_t clamp16(double v) {
  const long r = std::lround(v);
  return static_cast<int16_t>(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
}

// Works in double because the triple products of 4096-scaled entries reach about 6.9e10, beyond 32
// bits. Callers use the sign alone: negative means the matrix contains a reflection.
double det3(const int16_t r[9]) {
  const double a = r[0], b = r[1], c = r[2], d = r[3], e = r[4], f = r[5], g = r[6], h = r[7], i = r[8];
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Negating one row flips the sign of the determinant, which turns a reflected matrix into a plain
// rotation that a quaternion can represent. rotation_slerp negates the same third row again on its
// result.
void proper(const int16_t in[9], int16_t out[9]) {
  std::memcpy(out, in, 9 * sizeof(int16_t));
  if (det3(in) < 0)
    for (int k = 6; k < 9; ++k) out[k] = static_cast<int16_t>(-out[k]);
}

// Fallback for matrices that are not clean rotations. All nine differences are checked before
// anything is written, so a refusal leaves out untouched; a null out makes this a pure test.
bool elementwise(const int16_t a[9], const int16_t b[9], double alpha, int16_t out[9]) {
  for (int k = 0; k < 9; ++k)
    if (std::abs(static_cast<int32_t>(a[k]) - static_cast<int32_t>(b[k])) > 4096) return false;
  if (out)
    for (int k = 0; k < 9; ++k) out[k] = clamp16(a[k] + (static_cast<double>(b[k]) - a[k]) * alpha);
  return true;
}

// The unit quaternions of two rotations, reflections removed; their dot
// product.
double proper_quats(const int16_t a[9], const int16_t b[9], double qa[4], double qb[4]) {
  int16_t pa[9], pb[9];
  proper(a, pa);
  proper(b, pb);
  rotation_to_quat(pa, qa);
  rotation_to_quat(pb, qb);
  return qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
}

// Twice the quaternion angle between two valid rotations (2 pi when exactly
// one is a reflection).
double rotation_angle(const int16_t a[9], const int16_t b[9]) {
  if (rotation_reflections(a, b) == 1) return 2.0 * kPi;
  double qa[4], qb[4];
  const double d = proper_quats(a, b, qa, qb);
  // q and -q describe the same rotation, hence the absolute value. The cap at 1.0 keeps rounding
  // from pushing acos out of its domain. A quarter turn gives a dot product of 0.7071, so 2 *
  // 0.7854 = 1.571 radians.
  return 2.0 * std::acos(std::min(std::fabs(d), 1.0));
}

// A limit of zero or less means pi, which still refuses a pair with exactly one reflection because
// rotation_angle reports 2 pi for it. Matrices that fail rotation_valid are judged by element
// differences, and the limit plays no part.
bool rotation_plausible(const int16_t a[9], const int16_t b[9], double limit) {
  if (rotation_valid(a) && rotation_valid(b)) return rotation_angle(a, b) <= (limit > 0 ? limit : kPi);
  return elementwise(a, b, 0.0, nullptr);
}

}  // namespace

bool rotation_valid(const int16_t r[9]) {
  for (int i = 0; i < 3; ++i) {
    const double x = r[3 * i], y = r[3 * i + 1], z = r[3 * i + 2];
    if (std::fabs(std::sqrt(x * x + y * y + z * z) - 4096.0) > kRowSlack) return false;
  }
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      const double d = static_cast<double>(r[3 * i]) * r[3 * j] + static_cast<double>(r[3 * i + 1]) * r[3 * j + 1] +
                       static_cast<double>(r[3 * i + 2]) * r[3 * j + 2];
      if (std::fabs(d) > kDotSlack) return false;
    }
  return true;
}

int32_t rotation_reflections(const int16_t a[9], const int16_t b[9]) {
  return (det3(a) < 0 ? 1 : 0) + (det3(b) < 0 ? 1 : 0);
}

// Each branch divides by a term built from the largest usable component, which keeps s well away
// from zero. For a half turn about x the diagonal is 1, -1, -1: the trace is -1, the second branch
// gives s = 4, and the result is x = 1 with w = 0.
void rotation_to_quat(const int16_t r[9], double q[4]) {
  double m[9];
  for (int k = 0; k < 9; ++k) m[k] = r[k] / 4096.0;
  const double tr = m[0] + m[4] + m[8];
  double x, y, z, w;
  if (tr > 0) {
    const double s = std::sqrt(tr + 1.0) * 2;
    w = 0.25 * s;
    x = (m[7] - m[5]) / s;
    y = (m[2] - m[6]) / s;
    z = (m[3] - m[1]) / s;
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = std::sqrt(1.0 + m[0] - m[4] - m[8]) * 2;
    w = (m[7] - m[5]) / s;
    x = 0.25 * s;
    y = (m[1] + m[3]) / s;
    z = (m[2] + m[6]) / s;
  } else if (m[4] > m[8]) {
    const double s = std::sqrt(1.0 + m[4] - m[0] - m[8]) * 2;
    w = (m[2] - m[6]) / s;
    x = (m[1] + m[3]) / s;
    y = 0.25 * s;
    z = (m[5] + m[7]) / s;
  } else {
    const double s = std::sqrt(1.0 + m[8] - m[0] - m[4]) * 2;
    w = (m[3] - m[1]) / s;
    x = (m[2] + m[6]) / s;
    y = (m[5] + m[7]) / s;
    z = 0.25 * s;
  }
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  // A zero length yields the identity rotation instead of a division by zero.
  q[0] = n > 0 ? x / n : 0;
  q[1] = n > 0 ? y / n : 0;
  q[2] = n > 0 ? z / n : 0;
  q[3] = n > 0 ? w / n : 1;
}

// Returns 1 with the blended matrix in out, or 0 with out untouched. Halfway between the identity
// and a quarter turn about z, angle is 0.7854 and both weights are 0.5412, giving z = 0.3827 and w
// = 0.9239; the first element becomes 0.7071 * 4096, rounded to 2896.
int32_t rotation_slerp(const int16_t from[9], const int16_t to[9], double alpha, double max_angle, int16_t out[9]) {
  if (rotation_valid(from) && rotation_valid(to)) {
    const int32_t refl = rotation_reflections(from, to);
    // With exactly one reflection there is no continuous rotation between the two, so that pair
    // drops to the elementwise blend at the end.
    if (refl != 1) {
      double qa[4], qb[4];
      double d = proper_quats(from, to, qa, qb);
      const double angle = std::acos(std::min(std::fabs(d), 1.0));
      // max_angle is a rotation angle, twice the quaternion angle, so the doubled value is
      // compared. This refusal returns directly and does not try the elementwise blend.
      if (2.0 * angle > (max_angle > 0 ? max_angle : kPi)) return 0;
      // Flipping one quaternion keeps its rotation but makes the blend take the shorter arc.
      if (d < 0) {
        for (double& v : qb) v = -v;
        d = -d;
      }
      double wa = 1.0 - alpha, wb = alpha;
      // Below this angle sin(angle) approaches zero and the division would break down, so the
      // plain linear weights stay in force.
      if (angle >= 1e-6) {
        wa = std::sin((1.0 - alpha) * angle) / std::sin(angle);
        wb = std::sin(alpha * angle) / std::sin(angle);
      }
      double q[4];
      for (int k = 0; k < 4; ++k) q[k] = wa * qa[k] + wb * qb[k];
      const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      if (n > 0)
        for (double& v : q) v /= n;
      const double x = q[0], y = q[1], z = q[2], w = q[3];
      const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                           2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                           2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
      for (int k = 0; k < 9; ++k) out[k] = clamp16(m[k] * 4096.0);
      // Both inputs were reflected and had their third row negated by proper, so the reflection is
      // put back here.
      if (refl == 2)
        for (int k = 6; k < 9; ++k) out[k] = static_cast<int16_t>(-out[k]);
      return 1;
    }
  }
  return elementwise(from, to, alpha, out) ? 1 : 0;
}

// On success out holds the blend and the result is 1. When the rotation is refused, out becomes a
// copy of to and the result is 0, so a caller may ignore the return value and still have a usable
// transform. Null arguments return 0 with nothing written.
int32_t transform_lerp(const GeoTransform* from, const GeoTransform* to, double alpha, double max_angle,
                       GeoTransform* out) {
  if (!from || !to || !out) return 0;
  // The blend is built in a local so that out may be the same object as from or to.
  GeoTransform r{};
  if (!rotation_slerp(from->rot, to->rot, alpha, max_angle, r.rot)) {
    *out = *to;
    return 0;
  }
  // The difference is taken in double because two far-apart 32-bit translations could overflow an
  // integer subtraction. From 100 to 200 at alpha 0.25 gives 125.
  for (int k = 0; k < 3; ++k)
    r.tr[k] = round_nearest(from->tr[k] + (static_cast<double>(to->tr[k]) - from->tr[k]) * alpha);
  *out = r;
  return 1;
}

// Gives the same value as chaining fnv1a32_word over a, b and c from kFnvBasis, lowest byte first.
// The order of the arguments matters, and distinct keys can share a hash.
uint32_t geocap_key_hash(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = 0x811c9dc5u;
  for (uint32_t v : {a, b, c})
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFFu;
      h *= 16777619u;
    }
  return h;
}

// ---- transform capture ----

struct GteCaptureRecord {
  // Hash of ra, cmd and the vertex words the command uses. It only narrows the search; same_call
  // compares the real fields afterwards.
  uint64_t key;
  uint32_t v[6];
  uint32_t ra, cmd;
  // The first eight GTE control words as seen at the call: packed rotation, then translation. prev
  // receives the same words from the paired record of the previous frame and has meaning only
  // after a match in gtecap_end_frame.
  uint32_t cur[8];
  uint32_t prev[8];
  uint8_t interpolable;
};

// One capture goes through a cycle: gtecap_begin_frame swaps the record arrays and installs the
// hook, gtecap_hook appends records, gtecap_end_frame pairs them with the previous frame, and
// gtecap_arm_replay lets the hook substitute blended transforms during a render pass. Every array
// has capacity entries.
struct GteCapture {
  uint32_t capacity;
  GteCaptureRecord* cur;
  GteCaptureRecord* prev;
  uint32_t cur_count, prev_count;
  // head and next form a chained hash index with -1 as the end mark. One index serves both jobs:
  // the previous records while matching, the current ones afterwards.
  int32_t* head;  // capacity buckets over the current records
  int32_t* next;
  // Marks records already claimed, so that repeated identical calls pair one to one. It refers to
  // previous records during matching and to current records during replay.
  uint8_t* used;
  GteCaptureStats stats;
  // mode is 1 while recording and armed is 1 while replaying. The two usable flags tell whether a
  // record array came from a finished, non-empty frame that did not overflow.
  uint8_t mode, armed, prev_usable, cur_usable, overflowed;
  double alpha;
  GteCapture* link;
};

namespace {

GteCapture* g_captures = nullptr;
// The hook is a single global pointer, so one capture at a time receives calls; beginning or
// arming another takes it over.
GteCapture* g_active = nullptr;

// Words 0 to 3 hold two signed 16-bit rotation elements each, low half first. Word 4 holds the
// ninth in its low half, and words 5 to 7 are the translation.
GeoTransform transform_of(const uint32_t w[8]) {
  GeoTransform t{};
  for (int k = 0; k < 4; ++k) {
    t.rot[2 * k] = static_cast<int16_t>(w[k] & 0xFFFFu);
    t.rot[2 * k + 1] = static_cast<int16_t>(w[k] >> 16);
  }
  t.rot[8] = static_cast<int16_t>(w[4] & 0xFFFFu);
  for (int k = 0; k < 3; ++k) t.tr[k] = static_cast<int32_t>(w[5 + k]);
  return t;
}

void words_of(const GeoTransform& t, uint32_t w[8]) {
  for (int k = 0; k < 4; ++k)
    w[k] = static_cast<uint16_t>(t.rot[2 * k]) | static_cast<uint32_t>(static_cast<uint16_t>(t.rot[2 * k + 1])) << 16;
  // The ninth element is sign-extended over the whole word: -1 becomes 0xFFFFFFFF, not 0x0000FFFF.
  w[4] = static_cast<uint32_t>(static_cast<int32_t>(t.rot[8]));
  for (int k = 0; k < 3; ++k) w[5 + k] = static_cast<uint32_t>(t.tr[k]);
}

// Number of vertex data words that matter: three vertices of two words for function 0x30, one
// vertex otherwise.
uint32_t vertex_count(uint32_t cmd) {
  return (cmd & 0x3Fu) == 0x30u ? 6u : 2u;
}

// Vertex registers the command does not read are left out, since stale contents there would keep
// equal calls from matching.
uint64_t record_key(uint32_t ra, uint32_t cmd, const uint32_t v[6]) {
  uint64_t h = pass_hash_word(PASS_HASH_SEED, ra);
  h = pass_hash_word(h, cmd);
  for (uint32_t i = 0; i < vertex_count(cmd); ++i) h = pass_hash_word(h, v[i]);
  return h;
}

uint32_t bucket_of(uint64_t key, uint32_t n) {
  return static_cast<uint32_t>((key ^ (key >> 29)) % n);
}

// With records 0 and 2 in one bucket, 2 goes in first and 0 is put ahead of it, so the chain reads
// 0, 2, -1. Replay relies on this order to hand out identical calls in the order they were
// recorded.
void index_records(const GteCaptureRecord* recs, uint32_t count, int32_t* head, int32_t* next, uint32_t n) {
  for (uint32_t b = 0; b < n; ++b) head[b] = -1;
  // Inserted newest first so that each chain runs in recording order.
  for (uint32_t i = count; i-- > 0;) {
    const uint32_t b = bucket_of(recs[i].key, n);
    next[i] = head[b];
    head[b] = static_cast<int32_t>(i);
  }
}

// Guards against hash collisions. The transform is deliberately not part of the comparison,
// because it is what may change between frames.
bool same_call(const GteCaptureRecord& a, const GteCaptureRecord& b) {
  return a.ra == b.ra && a.cmd == b.cmd && std::memcmp(a.v, b.v, vertex_count(a.cmd) * 4) == 0;
}

// Does nothing unless c is the active capture, so that stopping one capture does not remove the
// hook another has installed.
void hook_off_if(GteCapture* c) {
  if (g_active == c) {
    gte_rtp_hook = nullptr;
    g_active = nullptr;
  }
}

// Keeps the allocations, the capacity and the list link. It leaves the hook alone, which is why
// gtecap_reset and geocap_reset_all remove it themselves.
void empty(GteCapture* c) {
  c->cur_count = c->prev_count = 0;
  for (uint32_t b = 0; b < c->capacity; ++b) c->head[b] = -1;
  std::memset(c->used, 0, c->capacity);
  c->stats = GteCaptureStats{};
  c->mode = c->armed = c->prev_usable = c->cur_usable = c->overflowed = 0;
  c->alpha = 1.0;
}

}  // namespace

GteCapture* gtecap_create(uint32_t capacity) {
  if (capacity == 0 || capacity > GTECAP_MAX_CAPACITY) return nullptr;
  auto* c = static_cast<GteCapture*>(std::calloc(1, sizeof(GteCapture)));
  if (!c) return nullptr;
  c->capacity = capacity;
  c->cur = static_cast<GteCaptureRecord*>(std::calloc(capacity, sizeof(GteCaptureRecord)));
  c->prev = static_cast<GteCaptureRecord*>(std::calloc(capacity, sizeof(GteCaptureRecord)));
  c->head = static_cast<int32_t*>(std::calloc(capacity, sizeof(int32_t)));
  c->next = static_cast<int32_t*>(std::calloc(capacity, sizeof(int32_t)));
  c->used = static_cast<uint8_t*>(std::calloc(capacity, 1));
  // The zeroed struct lets gtecap_free handle a partial allocation, since freeing a null pointer
  // is harmless. The capture is not in the list yet, so the unlinking loop finds nothing.
  if (!c->cur || !c->prev || !c->head || !c->next || !c->used) {
    gtecap_free(c);
    return nullptr;
  }
  // Needed even after calloc: a zero in head would mean record 0 rather than an empty bucket.
  empty(c);
  c->link = g_captures;
  g_captures = c;
  return c;
}

void gtecap_free(GteCapture* c) {
  if (!c) return;
  hook_off_if(c);
  // Unlinked before the memory goes, or geocap_reset_all would later walk into a freed capture.
  for (GteCapture** p = &g_captures; *p; p = &(*p)->link)
    if (*p == c) {
      *p = c->link;
      break;
    }
  std::free(c->cur);
  std::free(c->prev);
  std::free(c->head);
  std::free(c->next);
  std::free(c->used);
  std::free(c);
}

void gtecap_reset(GteCapture* c) {
  if (!c) return;
  empty(c);
  hook_off_if(c);
}

void geocap_reset_all() {
  for (GteCapture* c = g_captures; c; c = c->link) empty(c);
  gte_rtp_hook = nullptr;
  g_active = nullptr;
}

// Refused during a render pass. Swapping the pointers turns the last frame's records into the
// previous ones without copying.
int32_t gtecap_begin_frame(GteCapture* c) {
  if (!c || render_pass_active()) return 0;
  std::swap(c->cur, c->prev);
  c->prev_count = c->cur_count;
  c->prev_usable = c->cur_usable;
  c->cur_count = 0;
  // Stays 0 until gtecap_end_frame, so a frame that was never ended cannot serve as the previous
  // one.
  c->cur_usable = 0;
  c->overflowed = 0;
  c->stats = GteCaptureStats{};
  c->mode = 1;
  c->armed = 0;
  g_active = c;
  gte_rtp_hook = gtecap_hook;
  return 1;
}

// Pairs each current record with the nearest unclaimed record of the same call in the previous
// frame, then tests whether the pair can be blended. frames is the distance between the two and
// scales max_translation: 500 over 2 frames allows 1000 on each axis.
void gtecap_end_frame(GteCapture* c, uint32_t frames, int32_t max_translation) {
  if (!c) return;
  hook_off_if(c);
  c->mode = 0;
  GteCaptureStats& s = c->stats;
  s.records = c->cur_count;
  // Cleared first so that the early branch leaves no record open to replay.
  for (uint32_t i = 0; i < c->cur_count; ++i) c->cur[i].interpolable = 0;
  if (frames < 1 || frames > 8 || !c->prev_usable || c->overflowed) {
    s.unmatched = c->cur_count;
  } else {
    // The previous records get the index for the matching; it is rebuilt over
    // the current records for replay below.
    index_records(c->prev, c->prev_count, c->head, c->next, c->capacity);
    std::memset(c->used, 0, c->capacity);
    const double limit = static_cast<double>(max_translation) * frames;
    for (uint32_t i = 0; i < c->cur_count; ++i) {
      GteCaptureRecord& r = c->cur[i];
      int32_t best = -1;
      double best_d = 0;
      for (int32_t j = c->head[bucket_of(r.key, c->capacity)]; j >= 0; j = c->next[j]) {
        const GteCaptureRecord& p = c->prev[j];
        if (p.key != r.key || c->used[j] || !same_call(p, r)) continue;
        const GeoTransform a = transform_of(p.cur), b = transform_of(r.cur);
        double d = 0;
        for (int k = 0; k < 3; ++k)
          d += (static_cast<double>(a.tr[k]) - b.tr[k]) * (static_cast<double>(a.tr[k]) - b.tr[k]);
        // Rotation differences are weighted down by 16 in the squared sum: 4 rotation units count
        // as much as 1 unit of translation.
        for (int k = 0; k < 9; ++k)
          d += (static_cast<double>(a.rot[k]) - b.rot[k]) * (static_cast<double>(a.rot[k]) - b.rot[k]) / 16.0;
        // The strict comparison keeps the earliest recorded candidate on a tie, because chains run
        // in recording order.
        if (best < 0 || d < best_d) {
          best = j;
          best_d = d;
        }
      }
      if (best < 0) {
        ++s.unmatched;
        continue;
      }
      // Claimed even if the pair is rejected below, so no later record can take the same partner.
      c->used[best] = 1;
      std::memcpy(r.prev, c->prev[best].cur, sizeof r.prev);
      const GeoTransform a = transform_of(r.prev), b = transform_of(r.cur);
      bool ok = true;
      for (int k = 0; k < 3; ++k)
        if (std::fabs(static_cast<double>(b.tr[k]) - a.tr[k]) > limit) ok = false;
      GeoTransform trial{};
      // A trial run at the midpoint. The tests that can refuse a blend do not depend on alpha, so
      // a pair that passes here also passes at the alpha of a replay.
      if (ok && transform_lerp(&a, &b, 0.5, kReplayAngle, &trial)) {
        r.interpolable = 1;
        ++s.matched;
        if (std::memcmp(r.prev, r.cur, sizeof r.cur) != 0) ++s.moving;
      } else {
        ++s.rejected;
      }
    }
  }
  c->cur_usable = !c->overflowed && c->cur_count > 0 ? 1 : 0;
  // Runs after a failed match too, because gtecap_hook looks up current records through this
  // index.
  index_records(c->cur, c->cur_count, c->head, c->next, c->capacity);
}

// Works only inside a render pass. alpha_q16 is capped at 65536, which stands for 1.0; 32768 gives
// 0.5. Clearing used makes all records available again for every pass.
int32_t gtecap_arm_replay(GteCapture* c, uint32_t alpha_q16) {
  if (!c || !render_pass_active()) return 0;
  c->mode = 0;
  c->armed = 1;
  std::memset(c->used, 0, c->capacity);
  c->alpha = static_cast<double>(std::min<uint32_t>(alpha_q16, 65536)) / 65536.0;
  c->stats.replays = 0;
  g_active = c;
  gte_rtp_hook = gtecap_hook;
  return 1;
}

void gtecap_disarm(GteCapture* c) {
  if (!c) return;
  c->armed = 0;
  hook_off_if(c);
}

void gtecap_stats(const GteCapture* c, GteCaptureStats* out) {
  if (out) *out = c ? c->stats : GteCaptureStats{};
}

// Returns 1 when it has replaced the transform in the control registers, otherwise 0. Outside a
// pass it records; inside a pass it replays if armed.
int gtecap_hook(CpuContext* ctx, uint32_t command_word, uint32_t) {
  const uint32_t fn = command_word & 0x3Fu;
  if (fn != 0x01u && fn != 0x30u) return 0;
  GteCapture* c = g_active;
  if (!c || !ctx) return 0;
  const bool pass = render_pass_active() != 0;
  // The pass ended without gtecap_disarm, so the capture disarms itself before ordinary calls can
  // be altered.
  if (c->armed && !pass) {
    c->armed = 0;
    hook_off_if(c);
    return 0;
  }
  GteCaptureRecord r{};
  for (int k = 0; k < 6; ++k) r.v[k] = ctx->gte_data[k];
  // The return address identifies the calling site; the mask drops the segment bits so that
  // mirrored addresses compare equal.
  r.ra = ctx->gpr[31] & 0x1FFFFFFFu;
  r.cmd = command_word;
  r.key = record_key(r.ra, r.cmd, r.v);
  std::memcpy(r.cur, ctx->gte_ctrl, sizeof r.cur);
  if (c->mode == 1 && !pass) {
    // One lost record marks the whole frame as overflowed. gtecap_end_frame then pairs nothing,
    // and the next frame cannot use this one either.
    if (c->cur_count >= c->capacity) {
      ++c->stats.overflow;
      c->overflowed = 1;
      return 0;
    }
    c->cur[c->cur_count++] = r;
    return 0;
  }
  if (!c->armed || !pass) return 0;
  for (int32_t j = c->head[bucket_of(r.key, c->capacity)]; j >= 0; j = c->next[j]) {
    GteCaptureRecord& m = c->cur[j];
    // Unlike the matching between frames, replay also demands a bit-identical transform, so a call
    // that differs from the recorded one passes through unchanged.
    if (m.key != r.key || c->used[j] || !same_call(m, r) || std::memcmp(m.cur, r.cur, sizeof r.cur) != 0) continue;
    // Claimed before the test for motion, so that the next identical call moves on to the next
    // record even if this one is left as it is.
    c->used[j] = 1;
    if (!m.interpolable || std::memcmp(m.prev, m.cur, sizeof m.cur) == 0) return 0;
    const GeoTransform a = transform_of(m.prev), b = transform_of(m.cur);
    GeoTransform t{};
    transform_lerp(&a, &b, c->alpha, kReplayAngle, &t);
    words_of(t, ctx->gte_ctrl);
    ++c->stats.replays;
    return 1;
  }
  return 0;
}

// ---- object capture ----

namespace {

struct ObjectRecord {
  uint32_t address, tag, seq;
  uint8_t type;
  // The layout depends on type: nine rotation elements then three translations for 1 and 2, three
  // values for 3 to 5, one for 6, nine rotation elements for 7. Unused entries are zero.
  int32_t v[12];
};

struct ObjectBuffer {
  ObjectRecord* recs;
  uint32_t count;
  uint64_t frame;
  uint8_t valid, sorted;
};

}  // namespace

// Two buffers alternate between current and previous. The order is geocap_set_begin_frame,
// captures, geocap_set_match, then geocap_set_apply or geocap_set_lookup. Matching sorts the
// buffers, and pair_prev holds indices into that sorted order.
struct ObjectCapture {
  uint32_t n;
  ObjectBuffer buf[2];
  int32_t* pair_prev;  // per current record: the paired previous index, or -1
  uint32_t current;
  uint8_t prev_valid;
  uint32_t pairs;
  uint32_t frames;
};

namespace {

// Guest memory as the mod runtime reaches it: RAM and the scratchpad.
uint8_t* guest_span(uint32_t address, uint32_t size) {
  const uint32_t p = address & 0x1FFFFFFFu;
  if (p >= 0x1F800000u && p + size <= 0x1F800000u + BUS_SCRATCHPAD_SIZE)
    return bus_scratchpad_base() + (p - 0x1F800000u);
  const uint32_t ram = bus_ram_size();
  if (p < 0x800000u && ram) {
    const uint32_t off = p & (ram - 1);
    if (static_cast<uint64_t>(off) + size <= ram) return bus_ram_base() + off;
  }
  return nullptr;
}

uint32_t type_bytes(uint32_t type) {
  // Types 1 and 2 take 18 bytes of rotation, 2 bytes of padding and 12 of translation, which is
  // why the translation starts at offset 20.
  switch (type) {
    case 1:
    case 2:
      return 32;
    case 3:
      return 12;
    case 4:
    case 5:
      return 6;
    case 6:
      return 4;
    case 7:
      return 18;
    default:
      return 0;
  }
}

// Copied bytewise because a guest address need not be aligned for the host type.
int16_t rd16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
int32_t rd32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void read_values(uint32_t type, const uint8_t* p, int32_t v[12]) {
  std::memset(v, 0, 12 * sizeof(int32_t));
  switch (type) {
    case 1:
    case 2:
      for (int k = 0; k < 9; ++k) v[k] = rd16(p + 2 * k);
      for (int k = 0; k < 3; ++k) v[9 + k] = rd32(p + 20 + 4 * k);
      break;
    case 3:
      for (int k = 0; k < 3; ++k) v[k] = rd32(p + 4 * k);
      break;
    case 4:
    case 5:
      for (int k = 0; k < 3; ++k) v[k] = rd16(p + 2 * k);
      break;
    case 6:
      v[0] = rd32(p);
      break;
    case 7:
      for (int k = 0; k < 9; ++k) v[k] = rd16(p + 2 * k);
      break;
  }
}

// The guest form of a value (see geocap_set_lookup).
void guest_form(uint32_t type, const int32_t v[12], uint8_t* out) {
  auto w16 = [&](size_t at, int32_t x) {
    const int16_t h = static_cast<int16_t>(x);
    std::memcpy(out + at, &h, 2);
  };
  auto w32 = [&](size_t at, int32_t x) { std::memcpy(out + at, &x, 4); };
  switch (type) {
    case 1:
    case 2:
      std::memset(out, 0, 32);
      for (int k = 0; k < 9; ++k) w16(2 * k, v[k]);
      for (int k = 0; k < 3; ++k) w32(20 + 4 * k, v[9 + k]);
      break;
    case 7:
      std::memset(out, 0, 32);
      for (int k = 0; k < 9; ++k) w16(2 * k, v[k]);
      break;
    case 3:
    case 4:
    case 5:
      for (int k = 0; k < 3; ++k) w32(4 * k, type == 5 ? (v[k] & 0xFFF) : v[k]);
      break;
    case 6:
      w32(0, v[0]);
      break;
  }
}

void rot_of(const int32_t v[12], int16_t r[9]) {
  for (int k = 0; k < 9; ++k) r[k] = static_cast<int16_t>(v[k]);
}

double dist3(const int32_t a[3], const int32_t b[3]) {
  double s = 0;
  for (int k = 0; k < 3; ++k) s += (static_cast<double>(a[k]) - b[k]) * (static_cast<double>(a[k]) - b[k]);
  return std::sqrt(s);
}

// Signed shortest way around a 4096-step circle, from -2048 to 2047. From 4000 to 100 it gives 196
// rather than -3900; an exact half turn comes out as -2048.
int32_t angle_step(int32_t from, int32_t to) {
  return ((((to - from) & 0xFFF) + 2048) & 0xFFF) - 2048;
}

// s limits movement per frame and is multiplied by frames, while the angle limit a applies to the
// whole gap. Zero or less lifts the distance limit; for type 5 it allows any step, and for
// rotation matrices it means pi.
bool plausible(const ObjectRecord& p, const ObjectRecord& c, double s, double a, uint32_t frames) {
  const double lim = s > 0 ? s * frames : -1.0;
  auto within = [&](double d) { return lim < 0 || d <= lim; };
  int16_t ra[9], rb[9];
  rot_of(p.v, ra);
  rot_of(c.v, rb);
  switch (c.type) {
    case 1:
      return within(dist3(p.v + 9, c.v + 9)) && rotation_plausible(ra, rb, a);
    case 2:
    case 3:
    case 4:
      return within(c.type == 2 ? dist3(p.v + 9, c.v + 9) : dist3(p.v, c.v));
    case 5: {
      // Converts radians to circle steps: pi / 2 gives 1024.
      const double steps = a > 0 ? a * 4096.0 / (2.0 * kPi) : 2048.0;
      for (int k = 0; k < 3; ++k)
        if (std::abs(angle_step(p.v[k], c.v[k])) > steps) return false;
      return true;
    }
    case 6:
      return within(std::fabs(static_cast<double>(c.v[0]) - p.v[0]));
    case 7:
      return rotation_plausible(ra, rb, a);
  }
  return false;
}

void interpolate(const ObjectRecord& p, const ObjectRecord& c, double alpha, int32_t out[12]) {
  // Starting from the current values means that type 2 keeps its current rotation, as do types 1
  // and 7 when the slerp is refused.
  std::memcpy(out, c.v, 12 * sizeof(int32_t));
  auto lin = [&](int k) { out[k] = round_nearest(p.v[k] + (static_cast<double>(c.v[k]) - p.v[k]) * alpha); };
  int16_t ra[9], rb[9], r[9];
  rot_of(p.v, ra);
  rot_of(c.v, rb);
  switch (c.type) {
    case 1:
    case 7:
      if (rotation_slerp(ra, rb, alpha, 0.0, r))
        for (int k = 0; k < 9; ++k) out[k] = r[k];
      if (c.type == 1)
        for (int k = 9; k < 12; ++k) lin(k);
      break;
    case 2:
      for (int k = 9; k < 12; ++k) lin(k);
      break;
    case 3:
    case 4:
      for (int k = 0; k < 3; ++k) lin(k);
      break;
    case 5:
      // The result may leave the circle: from 4000 by half of 196 gives 4098. The & 0xFFF applied
      // when the value is written out brings it back to 2.
      for (int k = 0; k < 3; ++k) out[k] = p.v[k] + round_nearest(angle_step(p.v[k], c.v[k]) * alpha);
      break;
    case 6:
      lin(0);
      break;
  }
}

// The capture sequence is the final criterion, so duplicates of one address and type stand in
// capture order and sort_buffer can keep the last.
bool key_less(const ObjectRecord& a, const ObjectRecord& b) {
  if (a.address != b.address) return a.address < b.address;
  if (a.type != b.type) return a.type < b.type;
  return a.seq < b.seq;
}

bool same_key(const ObjectRecord& a, const ObjectRecord& b) {
  return a.address == b.address && a.type == b.type;
}

// Sorted by (address, type, sequence), keeping the last capture of each
// (address, type).
void sort_buffer(ObjectBuffer& b) {
  if (b.sorted) return;
  std::sort(b.recs, b.recs + b.count, key_less);
  uint32_t out = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    if (out > 0 && same_key(b.recs[out - 1], b.recs[i]))
      b.recs[out - 1] = b.recs[i];
    else
      b.recs[out++] = b.recs[i];
  }
  b.count = out;
  b.sorted = 1;
}

}  // namespace

ObjectCapture* geocap_set_create(uint32_t n) {
  if (n == 0) return nullptr;
  auto* s = static_cast<ObjectCapture*>(std::calloc(1, sizeof(ObjectCapture)));
  if (!s) return nullptr;
  s->n = n;
  s->buf[0].recs = static_cast<ObjectRecord*>(std::calloc(n, sizeof(ObjectRecord)));
  s->buf[1].recs = static_cast<ObjectRecord*>(std::calloc(n, sizeof(ObjectRecord)));
  s->pair_prev = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
  if (!s->buf[0].recs || !s->buf[1].recs || !s->pair_prev) {
    geocap_set_free(s);
    return nullptr;
  }
  return s;
}

void geocap_set_free(ObjectCapture* s) {
  if (!s) return;
  std::free(s->buf[0].recs);
  std::free(s->buf[1].recs);
  std::free(s->pair_prev);
  std::free(s);
}

void geocap_set_clear(ObjectCapture* s) {
  if (!s) return;
  for (ObjectBuffer& b : s->buf) {
    b.count = 0;
    b.frame = 0;
    b.valid = b.sorted = 0;
  }
  s->current = 0;
  s->prev_valid = 0;
  s->pairs = 0;
  s->frames = 0;
}

// Makes the other buffer current and empties it. Resetting the pairs matters because the old
// indices refer to buffers that have now changed roles; until the next match, no record is treated
// as paired.
void geocap_set_begin_frame(ObjectCapture* s, uint64_t frame) {
  if (!s) return;
  s->prev_valid = s->buf[s->current].valid;
  s->current ^= 1;
  ObjectBuffer& b = s->buf[s->current];
  b.count = 0;
  b.frame = frame;
  b.valid = 1;
  b.sorted = 0;
  s->pairs = 0;
  for (uint32_t i = 0; i < s->n; ++i) s->pair_prev[i] = -1;
}

int32_t geocap_set_capture(ObjectCapture* s, uint32_t type, uint32_t address, uint32_t tag) {
  if (!s || type < 1 || type > 7) return 0;
  ObjectBuffer& b = s->buf[s->current];
  // A full buffer refuses further captures, as does a set whose first frame has not begun.
  if (!b.valid || b.count >= s->n) return 0;
  const uint8_t* p = guest_span(address, type_bytes(type));
  if (!p) return 0;
  ObjectRecord& r = b.recs[b.count];
  // Stored as given, without masking, so a lookup must use the same form of the address to find
  // it.
  r.address = address;
  r.tag = tag;
  r.seq = b.count;
  r.type = static_cast<uint8_t>(type);
  read_values(type, p, r.v);
  ++b.count;
  // A capture after geocap_set_match sends lookups back to the unsorted search, which returns
  // captured values without blending.
  b.sorted = 0;
  return 1;
}

// Walks both sorted buffers once in parallel and returns the number of pairs. A pair needs the
// same address, type and tag and a plausible change. Frames must run forward with a gap of 1 to 8,
// otherwise everything is unmatched.
int32_t geocap_set_match(ObjectCapture* s, double max_translation, double max_angle, ObjectMatchStats* out) {
  if (!s) return 0;
  ObjectBuffer& cur = s->buf[s->current];
  ObjectBuffer& prev = s->buf[s->current ^ 1];
  sort_buffer(cur);
  if (s->prev_valid) sort_buffer(prev);
  for (uint32_t i = 0; i < s->n; ++i) s->pair_prev[i] = -1;
  ObjectMatchStats st{};
  st.records = cur.count;
  s->pairs = 0;
  // Subtracts the smaller from the larger, since the unsigned difference would wrap when the frame
  // number has gone backwards.
  const uint64_t gap = cur.frame > prev.frame ? cur.frame - prev.frame : prev.frame - cur.frame;
  if (!s->prev_valid || !prev.valid || gap == 0 || gap > 8 || cur.frame < prev.frame) {
    st.unmatched = cur.count;
  } else {
    const uint32_t frames = static_cast<uint32_t>(gap);
    st.frames = frames;
    s->frames = frames;
    // j never moves back, because both buffers ascend by key. The same_key test in the loop is
    // needed since key_less also compares seq, and would otherwise skip a partner captured earlier
    // in its frame.
    uint32_t j = 0;
    for (uint32_t i = 0; i < cur.count; ++i) {
      const ObjectRecord& c = cur.recs[i];
      while (j < prev.count && key_less(prev.recs[j], c) && !same_key(prev.recs[j], c)) ++j;
      if (j >= prev.count) {
        ++st.unmatched;
        continue;
      }
      const ObjectRecord& p = prev.recs[j];
      // A different tag at the same address and type means the two values are not to be blended,
      // however close they are.
      if (!same_key(p, c) || p.tag != c.tag || !plausible(p, c, max_translation, max_angle, frames)) {
        ++st.rejected;
        continue;
      }
      s->pair_prev[i] = static_cast<int32_t>(j);
      ++s->pairs;
    }
  }
  st.pairs = s->pairs;
  if (out) *out = st;
  return static_cast<int32_t>(s->pairs);
}

// Overwrites guest memory with the blended values of paired records; unpaired ones are not
// touched. The captured values remain in the current buffer.
void geocap_set_apply(ObjectCapture* s, double alpha) {
  if (!s) return;
  const ObjectBuffer& cur = s->buf[s->current];
  const ObjectBuffer& prev = s->buf[s->current ^ 1];
  for (uint32_t i = 0; i < cur.count; ++i) {
    if (s->pair_prev[i] < 0) continue;
    const ObjectRecord& c = cur.recs[i];
    int32_t v[12];
    interpolate(prev.recs[s->pair_prev[i]], c, alpha, v);
    uint8_t form[32];
    guest_form(c.type, v, form);
    // Back in the type's own guest layout.
    uint8_t* dst = guest_span(c.address, type_bytes(c.type));
    if (!dst) continue;
    switch (c.type) {
      case 1:
        std::memcpy(dst, form, 18);
        // Copied in two parts so that the two padding bytes at offset 18 keep their guest
        // contents.
        std::memcpy(dst + 20, form + 20, 12);
        break;
      case 2:
        std::memcpy(dst + 20, form + 20, 12);
        break;
      case 3:
        std::memcpy(dst, form, 12);
        break;
      case 4:
      case 5:
        for (int k = 0; k < 3; ++k) {
          // Taken from v rather than form, because form holds these values as 32-bit words while
          // guest memory has 16-bit ones.
          const int16_t h = static_cast<int16_t>(c.type == 5 ? (v[k] & 0xFFF) : v[k]);
          std::memcpy(dst + 2 * k, &h, 2);
        }
        break;
      case 6:
        std::memcpy(dst, form, 4);
        break;
      case 7:
        std::memcpy(dst, form, 18);
        break;
    }
  }
}

// Returns 1 for a blended value, 0 for the captured one and -1 with out untouched when there is no
// record. out must have room for what guest_form writes for the type.
int32_t geocap_set_lookup(ObjectCapture* s, uint32_t type, uint32_t address, double alpha, void* out) {
  if (!s || !out) return -1;
  const ObjectBuffer& cur = s->buf[s->current];
  const ObjectBuffer& prev = s->buf[s->current ^ 1];
  auto* o = static_cast<uint8_t*>(out);
  if (cur.sorted) {
    ObjectRecord key{};
    key.address = address;
    key.type = static_cast<uint8_t>(type);
    // Finds the first record not below (address, type). Each key occurs once after sort_buffer, so
    // a single comparison settles the result.
    uint32_t lo = 0, hi = cur.count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (cur.recs[mid].address < address || (cur.recs[mid].address == address && cur.recs[mid].type < type))
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo >= cur.count || !same_key(cur.recs[lo], key)) return -1;
    const ObjectRecord& c = cur.recs[lo];
    if (s->pair_prev[lo] >= 0) {
      int32_t v[12];
      interpolate(prev.recs[s->pair_prev[lo]], c, alpha, v);
      guest_form(type, v, o);
      return 1;
    }
    guest_form(type, c.v, o);
    return 0;
  }
  // Searched from the newest back, so the last capture wins, just as it does after sorting.
  for (uint32_t i = cur.count; i-- > 0;) {
    const ObjectRecord& c = cur.recs[i];
    if (c.address == address && c.type == type) {
      guest_form(type, c.v, o);
      return 0;
    }
  }
  return -1;
}
