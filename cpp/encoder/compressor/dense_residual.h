// The dense, error-bounded residual code "dense_v1": every valid value's residual
// quantised in steps of (almost) twice the bound, the integer field coded
// losslessly by frame groups. The plain core (section layout, mask reading, the
// margins of the step) touches no interpreter state and is unit-tested directly;
// the save drives it through `Request`.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "residual_core.h"

namespace dz {
namespace dense {

// The layouts' names in the residual recipe ("outlier_layout"): "dense_v1" codes the
// integers with LZMA2, "dense_v2" with the context-modelling range coder of residual_coder.h.
constexpr const char* kLayoutName = "dense_v1";
constexpr const char* kLayoutNameV2 = "dense_v2";
// The flag byte after the (empty) main stream: a "chunked_v1" reader knows 0 and 1 only.
constexpr uint8_t kLayoutFlag = 2;
constexpr uint8_t kLayoutFlagV2 = 3;
// Values per frame group (frames x rows x columns x bands), at least one frame a group.
constexpr int64_t kGroupValues = int64_t{1} << 21;
// The share of the codes' order-0 entropy below which the range coder is taken never to go
// (it took 0.42 of it for ersst at 1.0 degC, where 98 % of the codes are 0): a dense code
// whose share already exceeds the sparse section is not built.
constexpr double kEntropyShare = 0.2;
// Zigzag codes from this value on are escapes: the code's value follows in the escape list.
constexpr uint8_t kEscape = 255;

// The margin the step keeps for differences between the engine's kernels (AVX2 and
// portable), in units of the model's output (the [0, 1] training scale): the largest
// difference measured between the two is about 3e-7 (2-3 float32 steps of 1.0);
// this allows three times that and more.
constexpr double kKernelOutputSlack = 1e-6;
// Float32 spacings of a band's largest physical magnitude kept for the roundings of the
// rebuild outside the cube's units (the loader's mapping to the cube and the reader's
// mapping back).
constexpr double kPhysicalSpacings = 2.0;
// The same for the float32 log1p / expm1 round trip of a log-transformed cube's values
// (in the cube's units: spacings of the log value times its slope, and of the value).
constexpr double kLogTargetSpacings = 4.0;

inline double f32_spacing(double magnitude) {
  const float m = static_cast<float>(std::fabs(magnitude));
  if (!std::isfinite(m)) return std::numeric_limits<double>::infinity();
  return static_cast<double>(std::nextafter(m, std::numeric_limits<float>::infinity()) - m);
}

// One band's quantisation: the bound in the cube's units, the largest error the
// encoder lets a rebuilt float32 value have (`limit`), and the step. `smallest` is
// the smallest bound (cube units) this band allows; step <= 0 when the bound is below it.
struct BandStep {
  double bound = 0, limit = 0, step = 0, smallest = 0;
};

// dmin/dmax: the band's training range (log domain with use_log); phys_scale and
// phys_offset: the mapping from the cube's units to physical units (1, 0 without one).
inline BandStep band_step(double bound, double dmin, double dmax, bool use_log, double phys_scale,
                          double phys_offset) {
  BandStep s;
  s.bound = bound;
  const double width = std::fabs(dmax - dmin);
  const double hi = std::max(std::fabs(dmin), std::fabs(dmax));
  double largest = hi, slope = width;  // the cube's largest magnitude; d value / d model output
  if (use_log) {
    largest = std::expm1(hi);
    slope = width * std::exp(hi);
  }
  const double sc = std::fabs(phys_scale) > 0 ? std::fabs(phys_scale) : 1.0;
  const double physical = kPhysicalSpacings * f32_spacing(std::fabs(phys_offset) + sc * largest) / sc;
  // With the log transform the replay's target is expm1(log1p(value)) in float32, a few
  // spacings away from the value itself.
  const double log_target = use_log ? kLogTargetSpacings * (f32_spacing(hi) * std::exp(hi) + f32_spacing(largest)) : 0.0;
  const double outside = kKernelOutputSlack * slope + physical + log_target;  // what the cube's rebuild leaves free
  const double rounding = f32_spacing(largest);                  // float32 rounding of the rebuilt value
  s.limit = bound - outside;
  s.step = 2.0 * (s.limit - rounding);
  s.smallest = outside + rounding;
  if (!(s.step > 0.0) || !std::isfinite(s.step)) s.step = 0.0;
  return s;
}

// The no-data flags of a mask section ("static": one frame for all; "dynamic": one a
// frame), 1 = no data; `present` false when the section is empty (every value is coded).
struct MaskFlags {
  bool present = false;
  bool is_static = false;
  int32_t frames = 0, rows = 0, columns = 0;
  std::vector<uint8_t> nodata;  // frames x rows x columns
  const uint8_t* frame(int64_t f) const {
    return nodata.data() + (is_static ? 0 : f) * static_cast<int64_t>(rows) * columns;
  }
};

// Reads a mask section as the container's reader does; throws std::runtime_error on a
// section that does not describe T frames (or one) of H x W pixels.
MaskFlags read_mask_section(const char* data, size_t n, int32_t T, int32_t H, int32_t W);

struct Section {
  std::string bytes;
  int version = 1;
  int32_t group_frames = 1;
  uint32_t groups = 0;
  uint64_t code_bytes = 0;  // sum of the code streams' lengths
  uint64_t escapes = 0;
};

// Lays out "dense_v1" (version 1) or "dense_v2" (version 2) for the integer field `codes`
// (T x H x W x C, in that order), skipping the values the mask flags as no data.
Section build_section(const int16_t* codes, const MaskFlags& mask, int32_t T, int32_t H, int32_t W, int32_t C,
                      const std::vector<double>& steps, int threads, int version = 2);

// The dense capture a save asks for during its residual replay: set by the save
// around the replay (one per thread), filled by the replay that runs inside.
struct Request {
  std::vector<double> bounds;  // per band, the cube's units
  std::vector<std::string> band_names;
  double phys_scale = 1.0, phys_offset = 0.0;
  std::vector<BandStep> bands;
  std::vector<int16_t> codes;
  resid::DenseCapture capture;
  bool filled = false;
  std::string skipped;  // why the replay kept no dense capture
};

Request*& current_request();

class ScopedRequest {
 public:
  explicit ScopedRequest(Request* r) : prev_(current_request()) { current_request() = r; }
  ~ScopedRequest() { current_request() = prev_; }
  ScopedRequest(const ScopedRequest&) = delete;
  ScopedRequest& operator=(const ScopedRequest&) = delete;

 private:
  Request* prev_;
};

// Called by a replay with its accumulator before it measures: attaches the capture
// when a save asked for one. `values` is the unpadded cube's value count. A bound
// below what a band allows raises ValueError naming the band and the smallest bound.
void attach(resid::Accumulator& acc, int64_t values, int bands, const std::vector<float>& dmin,
            const std::vector<float>& dmax, bool use_log);

}  // namespace dense
}  // namespace dz

#include "compressor.h"

namespace dz {
namespace dense {

// The save's request for the bound `residual_threshold` (the cube's units, one number or
// one a band) over C bands; the physical mapping and band names come from meta_info.
void prepare_request(const py::object& self, const py::object& residual_threshold, long long C, Request* req);

// After the residual replay: the dense section and its recipe as a pair when the
// capture is usable and smaller than the sparse section `sparse_bytes` (then the
// corrected metrics become the dense code's), else None. Prints one line either way.
py::object save_choice(const py::object& self, Request& req, const py::object& mask_bytes, long long T, long long H,
                       long long W, long long C, const py::object& sparse_bytes, const py::object& sparse_info);

}  // namespace dense
}  // namespace dz
