// The board's I/Q stream as it answers plain reads: a complex tone (or the
// walking-ones pattern) in the receiver's 4-byte word format (I and Q words
// alternating; 30-bit two's-complement samples; bit 0 of byte 1 set in I
// words), handed out as one continuous byte stream in answers whose sizes
// vary and are not multiples of 8, so that pairs and words are split between
// reads as a real transfer splits them.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace decsim {

struct StreamConfig {
  double sampleRate = 48000.0;    // pairs per second
  double toneHz = 1000.0;         // frequency of the complex tone (negative: below the centre)
  double amplitude = 100000000.0; // peak sample value, at most 2^29 - 1
  double noise = 0.0;             // standard deviation of Gaussian noise added to each sample
  bool walkingOnes = false;       // serve the walking-ones pattern instead of the tone
  // Bytes per answer, drawn from [minChunk, maxChunk] (at most what was asked
  // for) and made even and not a multiple of 8.
  std::uint32_t minChunk = 1000;
  std::uint32_t maxChunk = 70000;
  std::uint32_t seed = 1;
  // Faults of the stream, counting plain reads from 1 (0: never): from read
  // `slowReadsFrom` on each answer comes `slowReadDelayMs` real milliseconds
  // late; from read `silentReadsFrom` on none comes; from read
  // `failReadsFrom` on each is answered with a failure status.
  int slowReadsFrom = 0;
  int slowReadDelayMs = 0;
  int silentReadsFrom = 0;
  int failReadsFrom = 0;
  // Status of the answers to control requests (0 success).
  std::uint32_t controlStatus = 0;
};

// One 4-byte word of the stream for a 30-bit sample value.
void EncodeWord(std::int32_t sample, bool iWord, std::uint8_t* out);

class IqStreamSource {
 public:
  explicit IqStreamSource(StreamConfig config);

  // The next answer to a plain read of `requested` bytes.
  std::vector<std::uint8_t> Next(std::uint32_t requested);
  // The next `count` bytes of the stream exactly (for rigs that need the
  // stream itself, e.g. to write a stream file).
  std::vector<std::uint8_t> Take(std::size_t count);

  std::uint64_t BytesServed() const { return served_; }
  const StreamConfig& Config() const { return config_; }

 private:
  void Refill(std::size_t atLeast);
  void AppendPair(std::int32_t i, std::int32_t q);

  StreamConfig config_;
  std::mt19937 random_;
  std::normal_distribution<double> gauss_{0.0, 1.0};
  std::vector<std::uint8_t> pending_;  // generated, not yet served
  std::size_t pendingStart_ = 0;
  std::uint64_t pair_ = 0;             // index of the next pair to generate
  std::uint64_t served_ = 0;
};

}  // namespace decsim
