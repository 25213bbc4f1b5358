/*
 * Implements the simulator link's wire format and the rig's blocking client. Requests and answers
 * are encoded little-endian. Frames carry big-endian lengths and are built and checked here. The
 * request builders fill the BulkIo block as a correct writer does. Client::Transact sends the
 * encoded request through WriteFull, then ReadAnswer waits for the link to become readable and
 * reads the 8-byte head and then m bytes with ReadFull.
 */
#include "SimLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simlink {

// BulkIo holds the endpoint in byte 0 and the transfer length, little-endian, in bytes 4 to 7.
std::uint32_t Request::BulkIoLength() const { return GetLe32(bulkIo.data() + 4); }

void PutLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// n is taken from r.length, not from data.size(): a bulk read carries its requested count there
// with no data behind it.
Bytes EncodeRequest(const Request& r) {
  Bytes out;
  out.reserve(kRequestHeaderSize + r.data.size());
  PutLe32(out, r.code);
  out.insert(out.end(), r.bulkIo.begin(), r.bulkIo.end());
  PutLe32(out, r.length);
  out.insert(out.end(), r.data.begin(), r.data.end());
  return out;
}

Bytes EncodeAnswer(const Answer& a) {
  Bytes out;
  out.reserve(kAnswerHeaderSize + a.data.size());
  PutLe32(out, a.status);
  PutLe32(out, static_cast<std::uint32_t>(a.data.size()));
  out.insert(out.end(), a.data.begin(), a.data.end());
  return out;
}

// The first length field counts the tag, the payload-length field and the padded payload. For
// example, "$FRE\n" has 5 bytes, pads to 6 and gets the field 10 (00 0A), making a 14-byte frame.
Bytes BuildFrame(std::string_view payload, std::uint8_t pad) {
  const std::size_t len = payload.size();
  const std::size_t even = len + (len & 1);
  Bytes f;
  f.reserve(8 + even);
  f.push_back(0x5A);
  f.push_back(0xA5);
  f.push_back(static_cast<std::uint8_t>((even + 4) >> 8));
  f.push_back(static_cast<std::uint8_t>(even + 4));
  f.push_back(0xAA);
  f.push_back(0xBB);
  f.push_back(static_cast<std::uint8_t>(len >> 8));
  f.push_back(static_cast<std::uint8_t>(len));
  f.insert(f.end(), payload.begin(), payload.end());
  if (len & 1) f.push_back(pad);
  return f;
}

// The checks run in a fixed order and the first failure is returned. payload is left untouched
// unless the frame passes every check.
std::optional<std::string> ParseFrame(const Bytes& f, std::string& payload) {
  if (f.size() < 8) return "frame shorter than its 8-byte head";
  if (f[0] != 0x5A || f[1] != 0xA5) return "frame without sync 5A A5";
  if (f[4] != 0xAA || f[5] != 0xBB) return "frame without tag AA BB";
  const std::size_t frameLength = std::size_t{f[2]} << 8 | f[3];
  const std::size_t len = std::size_t{f[6]} << 8 | f[7];
  if (len == 0) return "frame with an empty payload";
  const std::size_t even = len + (len & 1);
  // Examined before the size check, so a wrong payload-length byte shows up here as a mismatch
  // with the frame length field.
  if (frameLength != even + 4)
    return "frame length field " + std::to_string(frameLength) + " for a payload of " +
           std::to_string(len);
  // Catches both a missing pad byte and trailing bytes after the frame.
  if (f.size() != 8 + even)
    return "transfer of " + std::to_string(f.size()) + " bytes for a payload of " +
           std::to_string(len);
  payload.assign(reinterpret_cast<const char*>(f.data()) + 8, len);
  return std::nullopt;
}

// The BulkIo length is the whole frame's size, pad included, not the payload's.
Request BulkWriteRequest(std::string_view payload) {
  Request r;
  r.code = kBulkWrite;
  r.data = BuildFrame(payload);
  r.length = static_cast<std::uint32_t>(r.data.size());
  r.bulkIo[0] = kOutEndpoint;
  Bytes len;
  PutLe32(len, r.length);
  std::memcpy(r.bulkIo.data() + 4, len.data(), 4);
  return r;
}

Request BulkReadRequest(std::uint32_t length) {
  Request r;
  r.code = kBulkRead;
  r.length = length;
  r.bulkIo[0] = kInEndpoint;
  Bytes len;
  PutLe32(len, length);
  std::memcpy(r.bulkIo.data() + 4, len.data(), 4);
  return r;
}

// Fails on end of file as well as on error; bytes read before the failure are consumed and lost.
bool ReadFull(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (len > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the rig's process.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// A hangup also makes poll report the descriptor, so the read that follows is what detects a
// closed link. An EINTR restarts the wait with the full timeout.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

Client::~Client() { Close(); }

bool Client::Connect(const std::string& socketPath) {
  Close();
  sockaddr_un addr{};
  // The path needs room for its terminating NUL in sun_path.
  if (socketPath.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Close();
    return false;
  }
  return true;
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::SendRaw(const Bytes& bytes) { return fd_ >= 0 && WriteFull(fd_, bytes.data(), bytes.size()); }

// Only the wait for the first byte is bounded by timeoutMs. Once the head is readable, the reads
// block until the whole answer has arrived or the link closes.
std::optional<Answer> Client::ReadAnswer(int timeoutMs) {
  if (fd_ < 0 || !WaitReadable(fd_, timeoutMs)) return std::nullopt;
  std::uint8_t head[kAnswerHeaderSize];
  if (!ReadFull(fd_, head, sizeof(head))) return std::nullopt;
  Answer a;
  a.status = GetLe32(head);
  a.data.resize(GetLe32(head + 4));
  if (!a.data.empty() && !ReadFull(fd_, a.data.data(), a.data.size())) return std::nullopt;
  return a;
}

std::optional<Answer> Client::Transact(const Request& r, int timeoutMs) {
  if (!SendRaw(EncodeRequest(r))) return std::nullopt;
  return ReadAnswer(timeoutMs);
}

// Peeking leaves any pending data in place. Pending data, a timeout and a recv error all count as
// not closed; only a zero-byte read means the peer closed.
bool Client::PeerClosed(int timeoutMs) {
  if (fd_ < 0) return true;
  if (!WaitReadable(fd_, timeoutMs)) return false;
  std::uint8_t b;
  return ::recv(fd_, &b, 1, MSG_PEEK) == 0;
}

}  // namespace simlink
