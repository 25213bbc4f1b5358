/*
 * Plays the board side of the simulator socket on a background thread. ScriptedBoard binds a Unix
 * socket in its own temporary folder, accepts one connection at a time and reads 16-byte headers,
 * followed by a data frame when the request carries one. It records each request under a lock,
 * asks the handler for an Answer and sends status, length and bytes back. A pipe wakes the thread
 * when the destructor stops it. MiniBoard remembers the last command text and answers the next
 * requests from it. ScratchDir changes the current folder for a test.
 */
#include "BoardFixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace writertest {
namespace {

std::string MakeTempDir(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Returns false on a closed peer or an error, so callers drop the connection instead of using a
// partial header.
bool ReadAll(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a vanished peer show up as an error instead of a SIGPIPE that would end
    // the test process.
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

std::uint32_t Le32(const std::uint8_t* p) {
  // p[3] is widened before the shift by 24 so that a high byte of 0x80 or more does not overflow
  // int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutLe32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

}  // namespace

std::string Request::Payload() const {
  if (data.size() < 8) return {};
  // Length is big-endian at bytes 6 and 7 and the text starts at byte 8. With 20 data bytes and a
  // length of 32, only 12 bytes are returned.
  std::size_t len = (data[6] << 8) | data[7];
  if (8 + len > data.size()) len = data.size() - 8;
  return std::string(data.begin() + 8, data.begin() + 8 + static_cast<long>(len));
}

ScriptedBoard::ScriptedBoard(Handler handler) : handler_(std::move(handler)) {
  dir_ = MakeTempDir("zt-board-");
  path_ = dir_ + "/board.sock";
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts an over-long path to fit sun_path and always terminates it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0 || ::pipe(stopFd_) != 0) {
    throw std::runtime_error("board socket set-up failed");
  }
  // The thread starts last, so Serve sees the socket and pipe already set up.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedBoard::~ScriptedBoard() {
  char c = 1;
  // One byte on the pipe makes either poll loop in Serve return. The thread is joined before the
  // descriptors it polls are closed.
  if (::write(stopFd_[1], &c, 1) != 1) std::perror("stop board");
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_[0]);
  ::close(stopFd_[1]);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<Request> ScriptedBoard::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<std::string> ScriptedBoard::Commands() const {
  std::vector<std::string> out;
  for (const Request& r : Requests()) {
    // Only command writes, code 0x228001, carry a text payload.
    if (r.code == 0x228001) out.push_back(r.Payload());
  }
  return out;
}

int ScriptedBoard::Connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_;
}

void ScriptedBoard::Serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    // Stop takes priority over a pending connection.
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++connections_;
    }
    for (;;) {
      pollfd q[2] = {{fd, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
      if (::poll(q, 2, -1) < 0) continue;
      if (q[1].revents) {
        ::close(fd);
        return;
      }
      std::uint8_t head[16];
      // A short read means the peer closed, so the loop returns to accepting.
      if (!ReadAll(fd, head, sizeof head)) break;
      Request r;
      r.code = Le32(head);
      std::memcpy(r.control, head + 4, 8);
      r.n = Le32(head + 12);
      // A bulk read, or a plain read of the I/Q stream (code 0): no data follow.
      bool read = r.code == 0 || (r.code & 3) == 2;
      // Read requests carry no data frame. Code 0x228001 has low bits 1, so its n bytes are read.
      if (!read && r.n > 0) {
        r.data.resize(r.n);
        if (!ReadAll(fd, r.data.data(), r.n)) break;
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(r);
      }
      Answer a = handler_(r);
      // A silent answer sends nothing but keeps the connection open for the next request.
      if (a.silent) continue;
      std::vector<std::uint8_t> out;
      PutLe32(out, a.status);
      PutLe32(out, static_cast<std::uint32_t>(a.bytes.size()));
      out.insert(out.end(), a.bytes.begin(), a.bytes.end());
      if (!WriteAll(fd, out)) break;
    }
    ::close(fd);
  }
}

SimEnvironment::SimEnvironment(const ScriptedBoard& board) {
  ::setenv("ZT9300K_USB_SIM", board.SocketPath().c_str(), 1);
}

SimEnvironment::~SimEnvironment() { ::unsetenv("ZT9300K_USB_SIM"); }

std::vector<std::uint8_t> MakeReply(const char* echo, const std::vector<std::uint8_t>& data, int length) {
  // A reply shorter than its echo is a short reply: it keeps what fits.
  std::vector<std::uint8_t> r(static_cast<std::size_t>(std::max(length, 0)), 0);
  // A negative length gives an empty reply. Data beyond the length is dropped, so a 10-byte reply
  // holds only the echo and two data bytes.
  if (r.size() > 5) r[5] = static_cast<std::uint8_t>(echo[0]);
  if (r.size() > 6) r[6] = static_cast<std::uint8_t>(echo[1]);
  for (std::size_t i = 0; i < data.size() && 8 + i < r.size(); ++i) r[8 + i] = data[i];
  return r;
}

// --- MiniBoard -----------------------------------------------------------------

ScriptedBoard::Handler MiniBoard::Handler() {
  return [this](const Request& r) { return Handle(r); };
}

std::vector<std::uint8_t> MiniBoard::Flash(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<std::uint8_t>(flash_.begin() + address, flash_.begin() + address + length);
}

std::vector<int> MiniBoard::Erased() const {
  std::lock_guard<std::mutex> guard(lock_);
  return erased_;
}

int MiniBoard::BlocksWritten() const {
  std::lock_guard<std::mutex> guard(lock_);
  return blocksWritten_;
}

Answer MiniBoard::Handle(const Request& r) {
  std::lock_guard<std::mutex> guard(lock_);
  Answer a;
  // A command write only stores its text and gets an empty answer. The reads that follow are
  // answered from last_.
  if (r.code == 0x228001) {
    last_ = r.Payload();
    return a;
  }
  const std::string& c = last_;
  // A 16-bit truncated sum of one 128-byte block.
  auto blockSum = [](const std::uint8_t* b) {
    unsigned s = 0;
    for (int i = 0; i < 128; ++i) s += b[i];
    return static_cast<std::uint16_t>(s);
  };
  if (c.rfind("$FES", 0) == 0) {
    // "$FES0A" names sector 10, so the erase fills bytes 0xA0000 to 0xAFFFF with 0xFF.
    int sector = static_cast<int>(std::strtol(c.substr(4, 2).c_str(), nullptr, 16));
    // While failures remain, the sector is left unchanged and the reply echoes "XX".
    if (eraseFailures[sector] > 0) {
      --eraseFailures[sector];
      a.bytes = MakeReply("XX", {}, 10);
      return a;
    }
    erased_.push_back(sector);
    std::fill(flash_.begin() + sector * 0x10000, flash_.begin() + (sector + 1) * 0x10000, 0xFF);
    a.bytes = MakeReply("FE", {}, 10);
  } else if (c.rfind("$FSO", 0) == 0) {
    a.bytes = MakeReply(refusePrivilege ? "NG" : "FS", {}, 10);
  } else if (c.rfind("$FAS", 0) == 0) {
    // Six hex digits set the block address. The next $FRE is treated as the first read of a
    // compare pass.
    address_ = static_cast<std::uint32_t>(std::strtoul(c.substr(4, 6).c_str(), nullptr, 16));
    firstReadOfPass_ = true;
    a.bytes = MakeReply("FA", {}, 10);
  } else if (c.rfind("$ZT8800DSOPEN", 0) == 0) {
    std::vector<std::uint8_t> r8(8, 0);
    // The echo positions carry the first two characters of the board code.
    for (std::size_t i = 0; i < code_.size() && i < 2; ++i) r8[5 + i] = static_cast<std::uint8_t>(code_[i]);
    a.bytes = r8;
  } else if (c.rfind("$FWW", 0) == 0 || c.rfind("$FWR", 0) == 0) {
    std::uint8_t block[128] = {};
    // $FWW carries 128 raw bytes, while $FWR carries them as 256 hex characters.
    if (c[3] == 'W') {
      std::memcpy(block, c.data() + 4, 128);
    } else {
      for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(std::stoi(c.substr(4 + 2 * i, 2), nullptr, 16));
    }
    // An out-of-range write is skipped but still advances the address and counts as a block.
    if (address_ + 128 <= flash_.size()) std::memcpy(&flash_[address_], block, 128);
    address_ += 128;
    ++blocksWritten_;
    char text[8];
    // A sum of 0x1234 is sent as "001234" at bytes 8 to 13 of a 14-byte reply.
    std::snprintf(text, sizeof text, "%06X", blockSum(block));
    a.bytes = MakeReply("FW", std::vector<std::uint8_t>(text, text + 6), 14);
  } else if (c.rfind("$FRE", 0) == 0) {
    std::vector<std::uint8_t> data(flash_.begin() + address_, flash_.begin() + address_ + 128);
    // Only the first block after $FAS is corrupted, and at most corruptReadBackPasses times.
    if (firstReadOfPass_ && corruptReadBackPasses > 0) {
      data[0] ^= 0x01;
      --corruptReadBackPasses;
    }
    firstReadOfPass_ = false;
    address_ += 128;
    std::uint16_t sum = blockSum(data.data());
    data.push_back(static_cast<std::uint8_t>(sum >> 8));
    data.push_back(static_cast<std::uint8_t>(sum));
    // The reply is 138 bytes: an 8-byte head, 128 data bytes and the big-endian sum.
    a.bytes = MakeReply("FR", data, 138);
  } else {
    // Any other read gets n zero bytes.
    a.bytes = std::vector<std::uint8_t>(r.n, 0);
  }
  return a;
}

// --- ScratchDir ------------------------------------------------------------------

ScratchDir::ScratchDir() {
  old_ = std::filesystem::current_path().string();
  path_ = MakeTempDir("zt-writer-");
  // The previous folder is kept so the destructor can restore it before removing the scratch
  // folder.
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::filesystem::current_path(old_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::LogLines() const {
  std::vector<std::string> lines;
  std::ifstream in(path_ + "/log.txt", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Strips a CR from CRLF lines, then drops everything up to the first ": ", which removes the
    // time stamp.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t sep = line.find(": ");
    lines.push_back(sep == std::string::npos ? line : line.substr(sep + 2));
  }
  return lines;
}

}  // namespace writertest
