// The simulator link: the Unix stream socket through which a writer built for
// test rigs reaches a simulated decoder board instead of the USB driver.
//
// Each request is one message:
//   request code (uint32 LE), the 8-byte BulkIo block, data length n (uint32 LE),
//   then n data bytes for a bulk write (the frame) or a one-byte control request;
//   for a bulk read, and a plain read of the I/Q stream (code 0, BulkIo zeroed),
//   n is the requested length and no data follow.
// Each answer:
//   status (uint32 LE, 0 success, anything else a failed request),
//   count m (uint32 LE), then m bytes (a bulk read's reply, or at most n stream
//   bytes for a plain read; m is 0 otherwise).
//
// Rigs outside the project speak this format, so it never changes shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simlink {

constexpr std::uint32_t kBulkWrite = 0x228001;  // frame to endpoint 0x02
constexpr std::uint32_t kBulkRead = 0x228006;   // reply from endpoint 0x88
constexpr std::uint32_t kControlA = 0x228008;   // one-byte control requests of the I/Q side
constexpr std::uint32_t kControlB = 0x228014;
constexpr std::uint32_t kPlainRead = 0;         // I/Q stream bytes, zeroed BulkIo, n the count asked for
constexpr std::uint8_t kOutEndpoint = 0x02;
constexpr std::uint8_t kInEndpoint = 0x88;

constexpr std::size_t kRequestHeaderSize = 16;  // code, BulkIo, n
constexpr std::size_t kAnswerHeaderSize = 8;    // status, m

using Bytes = std::vector<std::uint8_t>;

struct Request {
  std::uint32_t code = 0;
  std::array<std::uint8_t, 8> bulkIo{};
  std::uint32_t length = 0;  // n of the message
  Bytes data;                // the n data bytes of a bulk write or control request

  std::uint8_t Endpoint() const { return bulkIo[0]; }
  std::uint32_t BulkIoLength() const;
};

struct Answer {
  std::uint32_t status = 0;
  Bytes data;
};

void PutLe32(Bytes& out, std::uint32_t v);
std::uint32_t GetLe32(const std::uint8_t* p);

Bytes EncodeRequest(const Request& r);
Bytes EncodeAnswer(const Answer& a);

// The board's view of the frame that carries one command: sync 5A A5, the
// big-endian count of the bytes after the first four, tag AA BB, the
// big-endian payload length, the payload, one pad byte when the payload is odd.
Bytes BuildFrame(std::string_view payload, std::uint8_t pad = 0);

// What was wrong with a frame, or nothing when it is well formed; `payload`
// receives the command text of a good frame.
std::optional<std::string> ParseFrame(const Bytes& frame, std::string& payload);

// Requests as a correct writer makes them.
Request BulkWriteRequest(std::string_view payload);
Request BulkReadRequest(std::uint32_t length);

// Whole-buffer socket I/O that survives short reads, short writes and EINTR.
bool ReadFull(int fd, void* buf, std::size_t len);
bool WriteFull(int fd, const void* buf, std::size_t len);

// The rig side of the link: one connection to a board's socket. Used by the
// board's own tests and by the benchmark's raw round trip.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(const std::string& socketPath);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends the message and waits up to timeoutMs (real time) for its answer.
  // Nothing when the answer does not come in time or the link is gone.
  std::optional<Answer> Transact(const Request& r, int timeoutMs = 5000);
  // Raw bytes as they are, for messages a correct writer would never send.
  bool SendRaw(const Bytes& bytes);
  std::optional<Answer> ReadAnswer(int timeoutMs = 5000);
  // True when the peer has closed the link (waits up to timeoutMs for it).
  bool PeerClosed(int timeoutMs = 5000);

 private:
  int fd_ = -1;
};

}  // namespace simlink
