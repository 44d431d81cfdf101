// The compressed streams inside the chunk sections, read back the way a reader of
// the container takes them: each bounded by the size its section expects, every
// fault a SectionError whose text names the stream. No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace dz {
namespace sections {

// A section a decoder refuses; what() says why.
class SectionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

[[noreturn]] inline void fault(const std::string& what) { throw SectionError(what); }

// Zstd data (one or more frames back to back, skippable frames passed) holding at
// most max_size bytes: empty data gives nothing, a first frame declaring more is
// refused before anything is inflated, and a frame cut short gives what it held.
// `what` names the stream in the errors.
std::string zstd_bounded(const uint8_t* data, size_t n, size_t max_size, const std::string& what);

// One .xz stream holding exactly `size` bytes, inflated with that bound: nothing
// after it, nothing more in it.
std::string xz_exact(const uint8_t* data, size_t n, size_t size, const std::string& what);

}  // namespace sections
}  // namespace dz
