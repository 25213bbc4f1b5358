/*
 * Generates the receiver's I/Q byte stream on demand and hands it out in pieces. Refill appends
 * encoded pairs to pending_, either a tone from a rotating phasor with optional Gaussian noise or
 * the walking-ones pattern. Take serves exact byte counts from pendingStart_ onward, and Next
 * draws a chunk size and passes it to Take. Served bytes stay in pending_ until the next Refill
 * erases them, so pendingStart_ is the only record of what has gone out. One mt19937 draws both
 * the chunk sizes and the noise, so the seed fixes both.
 */
#include "IqStreamSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace decsim {
namespace {

// The range of a 30-bit two's-complement sample, -2^29 to 2^29 - 1.
constexpr std::int32_t kLargest = (1 << 29) - 1;
constexpr std::int32_t kSmallest = -(1 << 29);
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Saturates before rounding, so an amplitude plus noise past the range sticks at the limit instead
// of wrapping when EncodeWord masks it to 30 bits.
std::int32_t Clamp(double v) {
  if (v > kLargest) return kLargest;
  if (v < kSmallest) return kSmallest;
  return static_cast<std::int32_t>(std::lround(v));
}

}  // namespace

void EncodeWord(std::int32_t sample, bool iWord, std::uint8_t* out) {
  const std::uint32_t v = static_cast<std::uint32_t>(sample) & 0x3FFFFFFFu;
  out[0] = static_cast<std::uint8_t>(v >> 22);
  out[1] = static_cast<std::uint8_t>(((v >> 15) & 0x7F) << 1 | (iWord ? 1 : 0));
  out[2] = static_cast<std::uint8_t>(v >> 7);
  out[3] = static_cast<std::uint8_t>((v & 0x7F) << 1);
}

IqStreamSource::IqStreamSource(StreamConfig config) : config_(config), random_(config.seed) {}

void IqStreamSource::AppendPair(std::int32_t i, std::int32_t q) {
  std::uint8_t pair[8];
  EncodeWord(i, true, pair);
  EncodeWord(q, false, pair + 4);
  pending_.insert(pending_.end(), pair, pair + 8);
}

void IqStreamSource::Refill(std::size_t atLeast) {
  if (pendingStart_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
    pendingStart_ = 0;
  }
  // The tone by a rotating phasor, set back onto the exact phase every 1024
  // pairs, so that the board is never the slow end of the link.
  const double step = kTwoPi * config_.toneHz / config_.sampleRate;
  const double wr = std::cos(step), wi = std::sin(step);
  // exact starts false, so the first pair of every Refill takes its phase from pair_ directly
  // rather than from a phasor left over from the last call.
  double zr = 0, zi = 0;
  bool exact = false;
  while (pending_.size() < atLeast) {
    if (config_.walkingOnes) {
      // Bits 0 to 28 go out as positive powers of two. At index 29 the sign bit is sent as
      // kSmallest, which masks to the same 30 bits as 1 << 29.
      const std::int32_t v = static_cast<std::int32_t>(1u << (pair_ % 30));
      const std::int32_t s = pair_ % 30 == 29 ? kSmallest : v;
      AppendPair(s, s);
    } else {
      if (!exact || pair_ % 1024 == 0) {
        // The phase is computed from the absolute pair index, so it does not depend on how the
        // stream was split into refills.
        const double phase = std::fmod(step * static_cast<double>(pair_), kTwoPi);
        zr = std::cos(phase);
        zi = std::sin(phase);
        exact = true;
      }
      double i = config_.amplitude * zr, q = config_.amplitude * zi;
      if (config_.noise > 0) {
        i += config_.noise * gauss_(random_);
        q += config_.noise * gauss_(random_);
      }
      AppendPair(Clamp(i), Clamp(q));
      // Multiplying by (wr, wi) advances the phasor by one step per pair.
      const double nr = zr * wr - zi * wi;
      zi = zr * wi + zi * wr;
      zr = nr;
    }
    ++pair_;
  }
}

std::vector<std::uint8_t> IqStreamSource::Take(std::size_t count) {
  if (pending_.size() - pendingStart_ < count) Refill(pendingStart_ + count);
  auto from = pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_);
  std::vector<std::uint8_t> out(from, from + static_cast<std::ptrdiff_t>(count));
  pendingStart_ += count;
  served_ += count;
  return out;
}

std::vector<std::uint8_t> IqStreamSource::Next(std::uint32_t requested) {
  // Both bounds are capped at the request. For example, a request of 8 with minChunk 1000 gives lo
  // = hi = 8, which then becomes 6; a request of 1 becomes 0 and yields an empty answer.
  std::uint32_t lo = std::min(config_.minChunk, requested);
  std::uint32_t hi = std::min(std::max(config_.maxChunk, lo), requested);
  std::uint32_t m = std::uniform_int_distribution<std::uint32_t>(lo, hi)(random_);
  // Even (the stream goes out in 16-bit halves) and never a whole number of
  // pairs, unless the read asked for less than that allows.
  m &= ~1u;
  if (m % 8 == 0 && m >= 8) m -= 2;
  return Take(m);
}

}  // namespace decsim
