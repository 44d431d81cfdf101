// The range coder of the dense residual code "dense_v2" (see residual_coder.h).
//
// The coder is the carry-propagating binary range coder of the LZMA family: a 32-bit
// range, a 33-bit low end with its pending bytes, renormalised a byte at a time below
// 2^24. A stream starts with one 0 byte and holds exactly the bytes the decoder reads,
// then 4 bytes (little-endian) of a 32-bit FNV-1a hash of the coded values (each as its
// 32-bit two's complement, folded a value at a time: h = (h ^ q) x
// 16777619 from 2166136261), which the decoder checks.
#include "residual_coder.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace dz {
namespace rcode {
namespace {

constexpr uint32_t kTop = 1u << 24;
constexpr int kExponents = 16;  // e = floor(log2 |q|) is 0 .. 15

// An adaptive bit: two estimates of P(bit = 0) in 16 bits, one quick and one slow.
struct Bit {
  uint32_t fast = 32768, slow = 32768;
  uint32_t p0() const {
    // With range at least 2^24, a p of 32 still gives a bound of 256 * 32 = 8192, and a p of 65504
    // keeps bound below range, so neither bit value gets an empty interval.
    const uint32_t p = (fast + slow) >> 1;
    return std::min<uint32_t>(std::max<uint32_t>(p, 32), 65536 - 32);
  }
  // Steps are 1/16 and 1/128 of the remaining distance. From 32768 each, a 0 bit gives 34816 and
  // 33024, so p0 becomes 33920. Encoder and decoder must make the same updates in the same order.
  void update(int bit) {
    if (bit) {
      fast -= fast >> 4;
      slow -= slow >> 7;
    } else {
      fast += (65536 - fast) >> 4;
      slow += (65536 - slow) >> 7;
    }
  }
};

class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}
  void bit(Bit& b, int v) {
    // Shifting before multiplying keeps the product within 32 bits. The decoder must round the
    // same way.
    const uint32_t bound = (range_ >> 16) * b.p0();
    if (!v) {
      range_ = bound;
    } else {
      // The sum may pass 2^32; bit 32 is then the carry that shift_low adds to bytes still held
      // back.
      low_ += bound;
      range_ -= bound;
    }
    b.update(v);
    while (range_ < kTop) {
      range_ <<= 8;
      shift_low();
    }
  }
  void finish() {
    // Five shifts push out the held byte and all of low_. They match the five bytes the Decoder
    // constructor reads, so both sides count the same bytes.
    for (int i = 0; i < 5; ++i) shift_low();
  }

 private:
  void shift_low() {
    // A top byte of 0xFF without a carry can't be written yet, since a later carry would turn it
    // to 0 and move on into the byte before. It is only counted.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t temp = cache_;
      // With cache_ 0x12, pending_ 3 and a carry, this writes 13 00 00; without the carry, 12 FF
      // FF.
      do {
        out_->push_back(static_cast<char>(static_cast<uint8_t>(temp + carry)));
        temp = 0xFF;
      } while (--pending_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    // Counts the byte just cached, or one more held 0xFF if nothing was written.
    ++pending_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }
  std::string* out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  // Together with pending_ = 1, this yields the leading 0 byte that the decoder checks.
  uint8_t cache_ = 0;
  uint64_t pending_ = 1;
};

class Decoder {
 public:
  Decoder(const uint8_t* src, size_t n) : src_(src), n_(n) {
    if (n_ > 0 && src_[0] != 0) bad_start_ = true;
    // Five bytes go through a 32-bit code_, so the leading 0 is shifted out and four remain.
    for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | next();
  }
  int bit(Bit& b) {
    const uint32_t bound = (range_ >> 16) * b.p0();
    int v;
    // code_ is kept relative to the low end of the interval, so it compares directly with bound
    // and needs no carry handling.
    if (code_ < bound) {
      range_ = bound;
      v = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      v = 1;
    }
    b.update(v);
    while (range_ < kTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | next();
    }
    return v;
  }
  std::string fault() const {
    if (bad_start_) return "it does not start as a stream of this coder";
    if (over_) return "it is truncated";
    if (pos_ != n_) return "it holds " + std::to_string(n_ - pos_) + " bytes after its codes";
    return std::string();
  }
  bool over() const { return over_; }

 private:
  uint32_t next() {
    if (pos_ < n_) return src_[pos_++];
    // Reading past the end supplies zeros and sets a flag, so bit() can't fail itself; decode
    // polls over().
    over_ = true;
    return 0;
  }
  const uint8_t* src_;
  size_t n_, pos_ = 0;
  uint32_t code_ = 0, range_ = 0xFFFFFFFFu;
  bool over_ = false, bad_start_ = false;
};

inline int32_t mag(int32_t v) { return v < 0 ? -v : v; }
inline int cap2(int32_t v) { return v > 2 ? 2 : v; }
inline int sgn3(int32_t v) { return v > 0 ? 2 : (v < 0 ? 1 : 0); }
// Maps a non-negative sum to 0 .. 6, the seven levels that size Model::unary.
inline int bucket(int32_t s) {
  if (s <= 2) return s;
  if (s <= 4) return 3;
  if (s <= 8) return 4;
  if (s <= 16) return 5;
  return 6;
}

struct Model {
  Bit zero[3 * 3 * 3 * 3 * 3];
  Bit sign[27];
  Bit unary[7 * 4][kExponents];
  Bit low[kExponents][kExponents];
};

// What the contexts of one value see: its coded neighbours (0 where not coded or outside).
struct Near {
  int32_t l, u, ul, ur, p, pn;  // pn: the sum of the previous frame's four neighbours' magnitudes
};

// Looks only at values earlier in coding order, so the decoder has them too. The previous frame is
// complete, which is why its right and lower neighbours may be used.
inline Near near_of(const int32_t* w, int32_t f, int32_t y, int32_t x, int32_t rows, int32_t columns,
                    int32_t bands, size_t at) {
  const size_t row = static_cast<size_t>(columns) * bands;
  const size_t frame = row * rows;
  Near n{0, 0, 0, 0, 0, 0};
  if (x > 0) n.l = w[at - bands];
  if (y > 0) {
    n.u = w[at - row];
    if (x > 0) n.ul = w[at - row - bands];
    if (x + 1 < columns) n.ur = w[at - row + bands];
  }
  if (f > 0) {
    const size_t pa = at - frame;
    n.p = w[pa];
    int32_t s = 0;
    if (x > 0) s += mag(w[pa - bands]);
    if (x + 1 < columns) s += mag(w[pa + bands]);
    if (y > 0) s += mag(w[pa - row]);
    if (y + 1 < rows) s += mag(w[pa + row]);
    n.pn = s;
  }
  return n;
}

inline int zero_ctx(const Near& n) {
  // A five-digit base-3 number, 0 .. 242. For l = -1, p = 5, ul = 1, ur = -1 and the rest 0 it is
  // 1 + 18 + 54 = 73.
  return cap2(mag(n.l)) + 3 * cap2(mag(n.u)) + 9 * cap2(mag(n.p)) + 27 * cap2(mag(n.ul) + mag(n.ur)) +
         81 * cap2(n.pn);
}
inline int sign_ctx(const Near& n) { return sgn3(n.l + n.u) + 3 * sgn3(n.p) + 9 * sgn3(n.ul + n.ur); }
inline int mag_ctx(const Near& n) {
  const int32_t most = std::max({mag(n.l), mag(n.u), mag(n.p)});
  // For l = 3, u = -1, ul = 2, pn = 4 and the rest 0, the sum is 4 + 2 = 6 (bucket 4) and the
  // largest is 3 (class 2), giving 18 of 0 .. 27.
  return 4 * bucket(mag(n.l) + mag(n.u) + mag(n.p) + ((mag(n.ul) + mag(n.ur) + n.pn / 2) >> 1)) +
         (most <= 1 ? 0 : most <= 2 ? 1 : most <= 4 ? 2 : 3);
}

constexpr uint32_t kHashStart = 2166136261u;
inline uint32_t fold(uint32_t h, int32_t q) { return (h ^ static_cast<uint32_t>(q)) * 16777619u; }

inline int exponent_of(uint32_t v) {
  int e = 0;
  while ((v >> (e + 1)) != 0) ++e;
  return e;
}

}  // namespace

std::string encode(const int16_t* q, const uint8_t* coded, int32_t frames, int32_t rows, int32_t columns,
                   int32_t bands) {
  const size_t pixels = static_cast<size_t>(frames) * rows * columns;
  // Uncoded pixels stay 0 here, as in the decoder's output, so both sides derive equal contexts.
  std::vector<int32_t> w(pixels * bands, 0);
  for (size_t p = 0; p < pixels; ++p)
    if (!coded || coded[p])
      for (int32_t b = 0; b < bands; ++b) w[p * bands + b] = q[p * bands + b];
  std::string out;
  out.reserve(pixels * bands / 16 + 64);
  Encoder rc(&out);
  std::vector<Model> models(1);
  Model& m = models[0];
  uint32_t hash = kHashStart;
  size_t p = 0;
  for (int32_t f = 0; f < frames; ++f)
    for (int32_t y = 0; y < rows; ++y)
      for (int32_t x = 0; x < columns; ++x, ++p) {
        if (coded && !coded[p]) continue;
        for (int32_t b = 0; b < bands; ++b) {
          const size_t at = p * bands + b;
          const Near n = near_of(w.data(), f, y, x, rows, columns, bands, at);
          const int32_t v = w[at];
          hash = fold(hash, v);
          rc.bit(m.zero[zero_ctx(n)], v != 0);
          if (v == 0) continue;
          rc.bit(m.sign[sign_ctx(n)], v < 0);
          const uint32_t a = static_cast<uint32_t>(mag(v));
          const int e = exponent_of(a);
          Bit* un = m.unary[mag_ctx(n)];
          // For v = -5, a is 5 and e is 2: the unary bits are 1 1 0, then the low bits 0 1. The
          // leading one of a is implied.
          for (int k = 0; k < kExponents - 1; ++k) {
            rc.bit(un[k], e > k);
            if (e <= k) break;
          }
          for (int i = e - 1; i >= 0; --i) rc.bit(m.low[e][i], (a >> i) & 1u);
        }
      }
  rc.finish();
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(static_cast<uint8_t>(hash >> (8 * i))));
  return out;
}

std::string decode(const uint8_t* src, size_t n, const uint8_t* coded, int32_t frames, int32_t rows,
                   int32_t columns, int32_t bands, int32_t* out) {
  const size_t pixels = static_cast<size_t>(frames) * rows * columns;
  // Must precede decoding, because near_of reads neighbours from out itself.
  std::fill(out, out + pixels * bands, 0);
  // Even a stream with no values has 5 coder bytes and 4 hash bytes.
  if (n < 9) return "it is truncated";
  n -= 4;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(src[n + i]) << (8 * i);
  Decoder rc(src, n);
  std::vector<Model> models(1);
  Model& m = models[0];
  uint32_t hash = kHashStart;
  size_t p = 0;
  for (int32_t f = 0; f < frames; ++f)
    for (int32_t y = 0; y < rows; ++y)
      for (int32_t x = 0; x < columns; ++x, ++p) {
        if (coded && !coded[p]) continue;
        for (int32_t b = 0; b < bands; ++b) {
          const size_t at = p * bands + b;
          const Near nb = near_of(out, f, y, x, rows, columns, bands, at);
          if (!rc.bit(m.zero[zero_ctx(nb)])) {
            hash = fold(hash, 0);
            continue;
          }
          const int negative = rc.bit(m.sign[sign_ctx(nb)]);
          Bit* un = m.unary[mag_ctx(nb)];
          int e = 0;
          while (e < kExponents - 1 && rc.bit(un[e])) ++e;
          // Starts from the implied leading one: with e = 2 and bits 0 1, a goes 1, 2, 5.
          uint32_t a = 1;
          for (int i = e - 1; i >= 0; --i) a = (a << 1) | static_cast<uint32_t>(rc.bit(m.low[e][i]));
          // With e = 15, a can reach 65535, but int16 ends at 32767, or 32768 when negative.
          // Returning here leaves the values decoded so far in out.
          if (a > static_cast<uint32_t>(negative ? kMaxMagnitude : kMaxMagnitude - 1))
            return "it holds a code beyond the codes' range";
          out[at] = negative ? -static_cast<int32_t>(a) : static_cast<int32_t>(a);
          hash = fold(hash, out[at]);
        }
        // Stops within a pixel of the input running out instead of decoding the rest from made-up
        // zeros.
        if (rc.over()) return "it is truncated";
      }
  std::string fault = rc.fault();
  if (fault.empty() && hash != stored) fault = "its codes do not match its checksum";
  return fault;
}

}  // namespace rcode
}  // namespace dz
