// AVX2 grid encoding kernels: eight samples per vector, the same float32 operations in
// the same order as the portable code in grid.cpp, so both give identical results.
// Used for column coordinates on dense levels and on hashed levels with a power-of-two
// table; everything else takes the portable path.
#include "encoder/native_trainer/grid.h"

#include <cstdint>

#if defined(__x86_64__)

namespace dz_trainer {
bool grid_simd_available() { return __builtin_cpu_supports("avx2"); }
}  // namespace dz_trainer

#pragma GCC push_options
#pragma GCC target("avx2")
// The gather intrinsics leave their unused source operand undefined on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace dz_trainer {
namespace {

constexpr unsigned kP1 = 2654435761u;
constexpr unsigned kP2 = 805459861u;

struct Corner8 {
  __m256i idx;  // entry index times F
  __m256 w;
};

// Cell and fractions (and one minus them) of eight samples along axis a.
static inline __m256i axis_cell8(const GridLevel& lv, int a, const float* col, size_t s, __m256* fr, __m256* fr1) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 c = _mm256_loadu_ps(col + s);
  c = _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), one);  // NaN and below 0 give 0
  const __m256 pos = _mm256_mul_ps(c, _mm256_set1_ps(static_cast<float>(lv.res[a])));
  __m256i i = _mm256_cvttps_epi32(pos);
  i = _mm256_min_epi32(i, _mm256_set1_epi32(static_cast<int>(lv.res[a] - 1)));
  *fr = _mm256_sub_ps(pos, _mm256_cvtepi32_ps(i));
  *fr1 = _mm256_sub_ps(one, *fr);
  return i;
}

template <int D>
static inline void corners8(const GridLevel& lv, const float* const* col, size_t s, int F, Corner8* out) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256i cell[3];
  __m256 fr[3], fr1[3];
  for (int a = 0; a < D; ++a) cell[a] = axis_cell8(lv, a, col[a], s, &fr[a], &fr1[a]);
  // Per-axis index terms of the low and the high corner.
  __m256i lo[3], hi[3];
  if (lv.dense) {
    // i0 + v0 * (i1 + v1 * i2) = i0 + v0 * i1 + v0 * v1 * i2 (exact in 32 bits).
    const unsigned mul[3] = {1u, lv.verts[0], lv.verts[0] * lv.verts[1]};
    for (int a = 0; a < D; ++a) {
      const __m256i m = _mm256_set1_epi32(static_cast<int>(mul[a]));
      lo[a] = _mm256_mullo_epi32(cell[a], m);
      hi[a] = _mm256_add_epi32(lo[a], m);
    }
  } else {
    const unsigned mul[3] = {1u, kP1, kP2};
    for (int a = 0; a < D; ++a) {
      const __m256i m = _mm256_set1_epi32(static_cast<int>(mul[a]));
      lo[a] = a == 0 ? cell[a] : _mm256_mullo_epi32(cell[a], m);
      hi[a] = _mm256_add_epi32(lo[a], m);
    }
  }
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(lv.mask));
  for (int k = 0; k < (1 << D); ++k) {
    __m256 w = one;
    __m256i idx = _mm256_setzero_si256();
    for (int a = 0; a < D; ++a) {
      const bool up = (k >> a) & 1;
      w = _mm256_mul_ps(w, up ? fr[a] : fr1[a]);
      const __m256i term = up ? hi[a] : lo[a];
      idx = lv.dense ? _mm256_add_epi32(idx, term) : _mm256_xor_si256(idx, term);
    }
    if (!lv.dense) idx = _mm256_and_si256(idx, mask);
    if (F > 1) idx = _mm256_mullo_epi32(idx, _mm256_set1_epi32(F));
    out[k].idx = idx;
    out[k].w = w;
  }
}

template <int D, int F>
static size_t encode8(const GridLevel& lv, const float* const* col, const float* table, size_t s0, size_t s1,
                      float* out, size_t ld, int row0) {
  Corner8 c[1 << D];
  size_t s = s0;
  for (; s + 8 <= s1; s += 8) {
    corners8<D>(lv, col, s, F, c);
    __m256 acc[F];
    for (int f = 0; f < F; ++f) acc[f] = _mm256_setzero_ps();
    for (int k = 0; k < (1 << D); ++k)
      for (int f = 0; f < F; ++f) {
        const __m256 e = _mm256_i32gather_ps(table + f, c[k].idx, 4);
        acc[f] = _mm256_add_ps(acc[f], _mm256_mul_ps(c[k].w, e));
      }
    for (int f = 0; f < F; ++f) _mm256_storeu_ps(out + static_cast<size_t>(row0 + f) * ld + s, acc[f]);
  }
  return s - s0;
}

// Two features per entry: one 64-bit gather per four samples fetches both. The pairs come
// back in the sample order 0 1 4 5 2 3 6 7, so the weights are put in that order and the
// sums are put back before they are stored; every sum sees the same operations as above.
template <int D>
static inline void prefetch_corners(const Corner8* c, const double* t2) {
  alignas(32) int ib[8];
  for (int k = 0; k < (1 << D); k += 2) {  // the x+1 neighbour mostly shares the cache line
    _mm256_store_si256(reinterpret_cast<__m256i*>(ib), c[k].idx);
    for (int j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(t2 + ib[j]), _MM_HINT_T0);
  }
}

// Two features per entry, loaded as one 64-bit pair per sample and corner. The pairs
// land in the sample order 0 1 4 5 2 3 6 7 (as a 64-bit gather would put them), so the
// weights are put in that order and the sums are put back before they are stored; every
// sum sees the same operations as above. Large tables get the next group's lines
// prefetched; small ones sit in the caches anyway.
template <int D, bool Prefetch>
static size_t encode8_f2_impl(const GridLevel& lv, const float* const* col, const float* table, size_t s0, size_t s1,
                              float* out, size_t ld, int row0) {
  constexpr int K = 1 << D;
  Corner8 buf[2][K];
  alignas(32) int ib[2][K][8];
  const __m256i perm = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const double* t2 = reinterpret_cast<const double*>(table);
  if (s0 + 8 > s1) return 0;
  corners8<D>(lv, col, s0, 1, buf[0]);  // entry index, in units of feature pairs
  for (int k = 0; k < K; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(ib[0][k]), buf[0][k].idx);
  int cur = 0;
  size_t s = s0;
  float* o0 = out + static_cast<size_t>(row0) * ld;
  float* o1 = o0 + ld;
  for (; s + 8 <= s1; s += 8) {
    const Corner8* c = buf[cur];
    const int(*ix)[8] = ib[cur];
    if (s + 16 <= s1) {  // next group's corners first, so their lines arrive meanwhile
      corners8<D>(lv, col, s + 8, 1, buf[cur ^ 1]);
      for (int k = 0; k < K; ++k) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(ib[cur ^ 1][k]), buf[cur ^ 1][k].idx);
        if (Prefetch && (k & 1) == 0)  // the x+1 neighbour mostly shares the cache line
          for (int j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(t2 + ib[cur ^ 1][k][j]), _MM_HINT_T0);
      }
    }
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (int k = 0; k < K; ++k) {
      const int* q = ix[k];
      const __m128d p01 = _mm_loadh_pd(_mm_load_sd(t2 + q[0]), t2 + q[1]);
      const __m128d p23 = _mm_loadh_pd(_mm_load_sd(t2 + q[2]), t2 + q[3]);
      const __m128d p45 = _mm_loadh_pd(_mm_load_sd(t2 + q[4]), t2 + q[5]);
      const __m128d p67 = _mm_loadh_pd(_mm_load_sd(t2 + q[6]), t2 + q[7]);
      const __m256 l = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(p01), p23, 1));
      const __m256 h = _mm256_castpd_ps(_mm256_insertf128_pd(_mm256_castpd128_pd256(p45), p67, 1));
      const __m256 f0 = _mm256_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 f1 = _mm256_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1));
      const __m256 w = _mm256_permutevar8x32_ps(c[k].w, perm);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, f0));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, f1));
    }
    _mm256_storeu_ps(o0 + s, _mm256_permutevar8x32_ps(a0, perm));
    _mm256_storeu_ps(o1 + s, _mm256_permutevar8x32_ps(a1, perm));
    cur ^= 1;
  }
  return s - s0;
}

// Dense levels with two features: a vertex and its x + 1 neighbour are adjacent entries,
// so one 16-byte load per sample fetches both corners of a pair (corners k and k + 1, k
// even). A 4 x 4 transpose inside each 128-bit half then gives the features of both
// corners for eight samples in their natural order. The sums see the same operations in
// the same corner order as above.
template <int D>
static inline void dense_pairs8(const GridLevel& lv, const float* const* col, size_t s, int (*ib)[8], __m256* w) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256i lo[3], hi[3];
  __m256 fr[3], fr1[3];
  const unsigned mul[3] = {1u, lv.verts[0], lv.verts[0] * lv.verts[1]};
  for (int a = 0; a < D; ++a) {
    const __m256i i = axis_cell8(lv, a, col[a], s, &fr[a], &fr1[a]);
    const __m256i m = _mm256_set1_epi32(static_cast<int>(mul[a]));
    lo[a] = a == 0 ? i : _mm256_mullo_epi32(i, m);
    hi[a] = _mm256_add_epi32(lo[a], m);
  }
  for (int k = 0; k < (1 << D); ++k) {
    __m256 wk = one;
    for (int a = 0; a < D; ++a) wk = _mm256_mul_ps(wk, ((k >> a) & 1) ? fr[a] : fr1[a]);
    w[k] = wk;
  }
  for (int k = 0; k < (1 << D); k += 2) {
    __m256i idx = lo[0];
    for (int a = 1; a < D; ++a) idx = _mm256_add_epi32(idx, ((k >> a) & 1) ? hi[a] : lo[a]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ib[k >> 1]), idx);
  }
}

template <int D, bool Prefetch>
static size_t encode8_f2_dense(const GridLevel& lv, const float* const* col, const float* table, size_t s0, size_t s1,
                               float* out, size_t ld, int row0) {
  constexpr int K = 1 << D;
  constexpr int KP = K / 2;
  alignas(32) int ib[2][KP][8];
  __m256 wb[2][K];
  const double* t2 = reinterpret_cast<const double*>(table);
  if (s0 + 8 > s1) return 0;
  dense_pairs8<D>(lv, col, s0, ib[0], wb[0]);
  int cur = 0;
  size_t s = s0;
  float* o0 = out + static_cast<size_t>(row0) * ld;
  float* o1 = o0 + ld;
  for (; s + 8 <= s1; s += 8) {
    const int(*ix)[8] = ib[cur];
    const __m256* w = wb[cur];
    if (s + 16 <= s1) {  // next group's corners first, so their lines arrive meanwhile
      dense_pairs8<D>(lv, col, s + 8, ib[cur ^ 1], wb[cur ^ 1]);
      if (Prefetch)
        for (int p = 0; p < KP; ++p)
          for (int j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(t2 + ib[cur ^ 1][p][j]), _MM_HINT_T0);
    }
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (int p = 0; p < KP; ++p) {
      const int* q = ix[p];
      __m256 y[4];
      for (int j = 0; j < 4; ++j)
        y[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(t2 + q[j]))),
                                    _mm_loadu_ps(reinterpret_cast<const float*>(t2 + q[j + 4])), 1);
      // y[j] = {f0, f1 of corner 2p, f0, f1 of corner 2p + 1} of samples j (low) and j + 4 (high).
      const __m256 u0 = _mm256_unpacklo_ps(y[0], y[1]);
      const __m256 u1 = _mm256_unpackhi_ps(y[0], y[1]);
      const __m256 u2 = _mm256_unpacklo_ps(y[2], y[3]);
      const __m256 u3 = _mm256_unpackhi_ps(y[2], y[3]);
      const __m256 f0a = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(u0), _mm256_castps_pd(u2)));
      const __m256 f1a = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(u0), _mm256_castps_pd(u2)));
      const __m256 f0b = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(u1), _mm256_castps_pd(u3)));
      const __m256 f1b = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(u1), _mm256_castps_pd(u3)));
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w[2 * p], f0a));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w[2 * p], f1a));
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w[2 * p + 1], f0b));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w[2 * p + 1], f1b));
    }
    _mm256_storeu_ps(o0 + s, a0);
    _mm256_storeu_ps(o1 + s, a1);
    cur ^= 1;
  }
  return s - s0;
}

template <int D>
static size_t encode8_f2(const GridLevel& lv, const float* const* col, const float* table, size_t s0, size_t s1,
                         float* out, size_t ld, int row0) {
  const bool small = static_cast<size_t>(lv.entries) * 8u <= (size_t(1) << 20);
  if (lv.dense) {
    if (small) return encode8_f2_dense<D, false>(lv, col, table, s0, s1, out, ld, row0);
    return encode8_f2_dense<D, true>(lv, col, table, s0, s1, out, ld, row0);
  }
  if (small) return encode8_f2_impl<D, false>(lv, col, table, s0, s1, out, ld, row0);
  return encode8_f2_impl<D, true>(lv, col, table, s0, s1, out, ld, row0);
}

template <int D, int F>
static size_t backward8(const GridLevel& lv, const float* const* col, float* grad, size_t s0, size_t s1,
                        const float* dout, size_t ld, int row0) {
  Corner8 buf[2][1 << D];
  alignas(32) int ib[1 << D][8];
  alignas(32) float wb[1 << D][8];
  alignas(32) float gb[F][8];
  if (s0 + 8 > s1) return 0;
  corners8<D>(lv, col, s0, F, buf[0]);
  int cur = 0;
  size_t s = s0;
  for (; s + 8 <= s1; s += 8) {
    const Corner8* c = buf[cur];
    for (int k = 0; k < (1 << D); ++k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(ib[k]), c[k].idx);
      _mm256_store_ps(wb[k], c[k].w);
    }
    if (s + 16 <= s1) {  // next group's corners first, so their lines arrive meanwhile
      corners8<D>(lv, col, s + 8, F, buf[cur ^ 1]);
      alignas(32) int nb[8];
      for (int k = 0; k < (1 << D); k += 2) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(nb), buf[cur ^ 1][k].idx);
        for (int j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(grad + nb[j]), _MM_HINT_T0);
      }
    }
    for (int f = 0; f < F; ++f) _mm256_store_ps(gb[f], _mm256_loadu_ps(dout + static_cast<size_t>(row0 + f) * ld + s));
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < (1 << D); ++k) {
        float* e = grad + ib[k][j];
        for (int f = 0; f < F; ++f) e[f] += wb[k][j] * gb[f][j];
      }
    cur ^= 1;
  }
  return s - s0;
}

// Eight rows of eight floats to eight columns: out[i][j] = in[j][i].
static inline void transpose8(const __m256* r, __m256* o) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  o[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  o[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  o[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  o[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  o[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  o[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  o[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  o[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Wide entries (F = 8 * FV features): the lanes run across the features of one sample,
// loaded straight from the entry, and the sums of eight samples are transposed into the
// feature rows. Every sum sees the same operations in the same corner order as the
// portable loop.
template <int D, int FV>
static size_t encode8_wide(const GridLevel& lv, const float* const* col, const float* table, size_t s0, size_t s1,
                           float* out, size_t ld, int row0) {
  constexpr int K = 1 << D;
  constexpr int F = 8 * FV;
  Corner8 c[K];
  alignas(32) int ib[K][8];
  alignas(32) float wb[K][8];
  __m256 acc[8][FV];
  size_t s = s0;
  for (; s + 8 <= s1; s += 8) {
    corners8<D>(lv, col, s, F, c);
    for (int k = 0; k < K; ++k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(ib[k]), c[k].idx);
      _mm256_store_ps(wb[k], c[k].w);
    }
    for (int j = 0; j < 8; ++j) {
      for (int v = 0; v < FV; ++v) acc[j][v] = _mm256_setzero_ps();
      for (int k = 0; k < K; ++k) {
        const float* e = table + ib[k][j];
        const __m256 w = _mm256_set1_ps(wb[k][j]);
        for (int v = 0; v < FV; ++v) acc[j][v] = _mm256_add_ps(acc[j][v], _mm256_mul_ps(w, _mm256_loadu_ps(e + 8 * v)));
      }
    }
    for (int v = 0; v < FV; ++v) {
      __m256 r[8], o[8];
      for (int j = 0; j < 8; ++j) r[j] = acc[j][v];
      transpose8(r, o);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + static_cast<size_t>(row0 + 8 * v + i) * ld + s, o[i]);
    }
  }
  return s - s0;
}

template <int D, int FV>
static size_t backward8_wide(const GridLevel& lv, const float* const* col, float* grad, size_t s0, size_t s1,
                             const float* dout, size_t ld, int row0) {
  constexpr int K = 1 << D;
  constexpr int F = 8 * FV;
  Corner8 c[K];
  alignas(32) int ib[K][8];
  alignas(32) float wb[K][8];
  __m256 g[8][FV];
  size_t s = s0;
  for (; s + 8 <= s1; s += 8) {
    corners8<D>(lv, col, s, F, c);
    for (int k = 0; k < K; ++k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(ib[k]), c[k].idx);
      _mm256_store_ps(wb[k], c[k].w);
    }
    for (int v = 0; v < FV; ++v) {
      __m256 r[8], o[8];
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(dout + static_cast<size_t>(row0 + 8 * v + i) * ld + s);
      transpose8(r, o);
      for (int j = 0; j < 8; ++j) g[j][v] = o[j];
    }
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < K; ++k) {
        float* e = grad + ib[k][j];
        const __m256 w = _mm256_set1_ps(wb[k][j]);
        for (int v = 0; v < FV; ++v)
          _mm256_storeu_ps(e + 8 * v, _mm256_add_ps(_mm256_loadu_ps(e + 8 * v), _mm256_mul_ps(w, g[j][v])));
      }
  }
  return s - s0;
}

static bool applies(const GridLevel& lv, int F, const CoordView& cv) {
  if (cv.sample_stride != 1) return false;
  if (!lv.dense && lv.mask == 0 && lv.entries != 1) return false;
  return static_cast<unsigned long long>(lv.entries) * static_cast<unsigned long long>(F) < (1ull << 31);
}

template <int D>
static size_t encode_d(const GridLevel& lv, int F, const float* const* col, const float* table, size_t s0, size_t s1,
                       float* out, size_t ld, int row0) {
  switch (F) {
    case 1:
      return encode8<D, 1>(lv, col, table, s0, s1, out, ld, row0);
    case 2:
      if ((reinterpret_cast<uintptr_t>(table) & 7u) == 0) return encode8_f2<D>(lv, col, table, s0, s1, out, ld, row0);
      return encode8<D, 2>(lv, col, table, s0, s1, out, ld, row0);
    case 4:
      return encode8<D, 4>(lv, col, table, s0, s1, out, ld, row0);
    case 8:
      return encode8<D, 8>(lv, col, table, s0, s1, out, ld, row0);
    case 16:
      return encode8_wide<D, 2>(lv, col, table, s0, s1, out, ld, row0);
    case 32:
      return encode8_wide<D, 4>(lv, col, table, s0, s1, out, ld, row0);
    case 64:
      return encode8_wide<D, 8>(lv, col, table, s0, s1, out, ld, row0);
    default:
      return 0;
  }
}

template <int D>
static size_t backward_d(const GridLevel& lv, int F, const float* const* col, float* grad, size_t s0, size_t s1,
                         const float* dout, size_t ld, int row0) {
  switch (F) {
    case 1:
      return backward8<D, 1>(lv, col, grad, s0, s1, dout, ld, row0);
    case 2:
      return backward8<D, 2>(lv, col, grad, s0, s1, dout, ld, row0);
    case 4:
      return backward8<D, 4>(lv, col, grad, s0, s1, dout, ld, row0);
    case 8:
      return backward8<D, 8>(lv, col, grad, s0, s1, dout, ld, row0);
    case 16:
      return backward8_wide<D, 2>(lv, col, grad, s0, s1, dout, ld, row0);
    case 32:
      return backward8_wide<D, 4>(lv, col, grad, s0, s1, dout, ld, row0);
    case 64:
      return backward8_wide<D, 8>(lv, col, grad, s0, s1, dout, ld, row0);
    default:
      return 0;
  }
}

}  // namespace

size_t encode_level_avx2(const GridLevel& lv, int dim, const int* axes, int F, const float* table, const CoordView& cv,
                         size_t s0, size_t s1, float* out, size_t ld, int row0) {
  if (lv.entries == 1 || !applies(lv, F, cv)) return 0;
  const float* col[3];
  for (int a = 0; a < dim; ++a) col[a] = cv.p + static_cast<size_t>(axes[a]) * cv.axis_stride;
  switch (dim) {
    case 1:
      return encode_d<1>(lv, F, col, table, s0, s1, out, ld, row0);
    case 2:
      return encode_d<2>(lv, F, col, table, s0, s1, out, ld, row0);
    default:
      return encode_d<3>(lv, F, col, table, s0, s1, out, ld, row0);
  }
}

size_t backward_level_avx2(const GridLevel& lv, int dim, const int* axes, int F, float* grad, const CoordView& cv,
                           size_t s0, size_t s1, const float* dout, size_t ld, int row0) {
  if (lv.entries == 1 || !applies(lv, F, cv)) return 0;
  const float* col[3];
  for (int a = 0; a < dim; ++a) col[a] = cv.p + static_cast<size_t>(axes[a]) * cv.axis_stride;
  switch (dim) {
    case 1:
      return backward_d<1>(lv, F, col, grad, s0, s1, dout, ld, row0);
    case 2:
      return backward_d<2>(lv, F, col, grad, s0, s1, dout, ld, row0);
    default:
      return backward_d<3>(lv, F, col, grad, s0, s1, dout, ld, row0);
  }
}

}  // namespace dz_trainer

#pragma GCC diagnostic pop
#pragma GCC pop_options

#else

namespace dz_trainer {
bool grid_simd_available() { return false; }
size_t encode_level_avx2(const GridLevel&, int, const int*, int, const float*, const CoordView&, size_t, size_t, float*,
                         size_t, int) {
  return 0;
}
size_t backward_level_avx2(const GridLevel&, int, const int*, int, float*, const CoordView&, size_t, size_t,
                           const float*, size_t, int) {
  return 0;
}
}  // namespace dz_trainer

#endif
