// A growable byte buffer with a position, in the shape the boot writer's images
// are built and sent from. Writing past the end extends the buffer; a gap left
// by a position set beyond the end is filled with GapFill.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class TMemoryStream {
 public:
  // The value of bytes that a write beyond the end leaves unwritten (the boot
  // program's uncovered offsets): erased-flash value, like the firmware image.
  static constexpr std::uint8_t GapFill = 0xFF;

  std::size_t Size() const { return data_.size(); }
  std::size_t Position() const { return position_; }
  void SetPosition(std::size_t p) { position_ = p; }
  void Rewind() { position_ = 0; }

  void Clear() {
    data_.clear();
    position_ = 0;
  }

  void WriteByte(std::uint8_t b) {
    if (position_ < data_.size()) {
      data_[position_] = b;
    } else {
      if (position_ > data_.size()) data_.resize(position_, GapFill);
      data_.push_back(b);
    }
    ++position_;
  }

  void Write(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    std::size_t end = position_ + n;
    if (end > data_.size()) data_.resize(end, GapFill);
    std::copy_n(p, n, data_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = end;
  }

  // Appends `n` copies of `b` at the position.
  void Fill(std::uint8_t b, std::size_t n) {
    if (position_ == data_.size()) {
      data_.resize(data_.size() + n, b);
      position_ += n;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) WriteByte(b);
  }

  // Reads up to `n` bytes from the position on; returns how many were read.
  std::size_t Read(std::uint8_t* out, std::size_t n) {
    if (position_ >= data_.size()) return 0;
    std::size_t k = std::min(n, data_.size() - position_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), k, out);
    position_ += k;
    return k;
  }

  const std::uint8_t* Data() const { return data_.data(); }
  const std::vector<std::uint8_t>& Bytes() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
};
