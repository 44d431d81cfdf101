// The context-modelling binary range coder of the dense residual code "dense_v2": one
// group of frames' integer codes (frames x rows x columns x bands, the values the mask
// flags as no data skipped) to bytes and back. Integer arithmetic only, so every machine
// writes and reads the same bytes; no interpreter state, shared by the save (encoder) and
// the reader's extension module (decoder).
//
// Each coded value q is binarised as
//   bit  q != 0                 context: the magnitudes of the left, upper, upper-left,
//                               upper-right neighbours in its frame and of the same pixel
//                               in the previous frame of the group (0 where not coded)
//   bit  q < 0                  context: the signs of the same neighbours
//   m = |q| - 1 in Elias-gamma form: e = floor(log2(m + 1)) as e ones and a zero (none after
//                               15 ones), then the e low bits of m + 1, highest first; the unary bits'
//                               contexts from the neighbours' magnitudes (their sum and
//                               the largest of left, up and previous), the low bits' from
//                               (e, position)
// in frame, row, column, band order; neighbours are those of the same band. Every bit is
// coded with an adaptive probability (two 16-bit estimates of different rates, averaged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dz {
namespace rcode {

// The largest magnitude a code may have (the codes are int16).
constexpr int32_t kMaxMagnitude = 32768;

// Encodes the codes q (frames x rows x columns x bands) whose pixel is flagged in `coded`
// (frames x rows x columns, nonzero = coded; nullptr = every value coded). The values of
// uncoded pixels are not read.
std::string encode(const int16_t* q, const uint8_t* coded, int32_t frames, int32_t rows, int32_t columns,
                   int32_t bands);

// Decodes `n` bytes into `out` (frames x rows x columns x bands, written in full: 0 where a
// pixel is not coded). Returns an empty string on success, else what is wrong with the
// stream (truncated, trailing bytes, a code beyond the codes' range).
std::string decode(const uint8_t* src, size_t n, const uint8_t* coded, int32_t frames, int32_t rows,
                   int32_t columns, int32_t bands, int32_t* out);

}  // namespace rcode
}  // namespace dz
