// The decoder image format: a version byte, then segments (bank, big-endian
// length, data), the whole file scrambled by one continuous keystream that
// starts at the image seed. Scrambling and descrambling are the same step.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifndef ZT9300K_IMAGE_SEED
#error "ZT9300K_IMAGE_SEED must be defined by the build"
#endif

// The seed every image's keystream starts from; the images and the writer of
// one build use the same value.
inline constexpr std::uint32_t kImageSeed = ZT9300K_IMAGE_SEED;
static_assert(kImageSeed != 0, "a zero seed gives an all-zero keystream");

// Feedback mask: the IEEE 802.3 CRC-32 polynomial in Koopman notation.
inline constexpr std::uint32_t kKeystreamMask = 0x82608EDB;

inline constexpr std::uint8_t kImageVersion = 1;
inline constexpr std::uint32_t kBankSize = 0x10000;
inline constexpr std::uint32_t kLargestBank = 15;
inline constexpr std::uint32_t kLargestSegmentLength = 0xF0000;

struct ImageSegment {
  std::uint8_t bank = 0;
  std::uint32_t length = 0;  // big-endian in the file
  std::vector<std::uint8_t> data;
};

std::uint16_t CountBits32(std::uint32_t word);

// XORs the first `bits` bits of buffer with the keystream starting at state;
// returns the new state.
std::uint32_t ApplyKeystream(std::uint32_t state, std::uint8_t* buffer, std::int16_t bits);

// Reads up to n bytes and descrambles the k read; returns k.
std::size_t ReadImageBytes(std::FILE* file, std::uint32_t* state, std::uint8_t* buffer, std::size_t n);

// Scrambles n bytes of buffer in place and writes them.
void WriteImageBytes(std::FILE* file, std::uint32_t* state, std::uint8_t* buffer, std::size_t n);

// Writes a whole image (version byte and segments) to path. false with a
// message in *error when a segment breaks the format's limits or the file
// cannot be written.
bool WriteImageFile(const std::string& path, const std::vector<ImageSegment>& segments,
                    std::string* error);

// Starts reading an image: back to its start, the keystream from the image
// seed, the version byte read through it. True when that byte is there and is
// the version the writer takes.
bool ReadImageVersion(std::FILE* file, std::uint32_t* state);

// One record head of the plain image.
struct SegmentHead {
  std::uint32_t bank = 0;
  std::uint32_t start = 0;   // bank * 0x10000
  std::uint32_t length = 0;
};

enum class HeadResult {
  kSegment,      // a head was read
  kEnd,          // fewer than 5 bytes were left: the image is complete
  kBankTooHigh,  // bank above 15
  kTooLong,      // length above 0xF0000
};

// Reads the next record head through the keystream and tests its limits (the
// two limits separately: bank 15 with length 0xF0000 passes).
HeadResult ReadSegmentHead(std::FILE* file, std::uint32_t* state, SegmentHead* head);

// Why an image is unfit for writing.
enum class ImageFault {
  kNone,
  kVersion,      // the first byte is missing or not version 1
  kBankTooHigh,  // a segment's bank above 15
  kTooLong,      // a segment's length above 0xF0000
  kCutShort,     // the file ends inside a segment's data
};

// The fault of a head that breaks a limit; kNone for a segment or the end.
ImageFault HeadFault(HeadResult result);

// Reads a whole image from its start through the keystream, head by head, as
// an attempt reads it, and tells the first fault it would meet; leaves the
// file at its end.
ImageFault CheckImage(std::FILE* file);
