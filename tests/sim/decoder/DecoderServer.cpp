#include "DecoderServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace decsim {
namespace {

// Larger messages than any writer sends: the frame buffer holds 4096 bytes
// and a reply fits 16 bits. Past this the stream cannot be trusted.
constexpr std::uint32_t kMaxMessageData = 1u << 20;

}  // namespace

DecoderServer::DecoderServer(std::string socketPath, BoardConfig config)
    : path_(std::move(socketPath)), board_(std::move(config)) {}

DecoderServer::~DecoderServer() { Stop(); }

bool DecoderServer::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  sockaddr_un addr{};
  // Bound under a temporary name and renamed into place once listening, so
  // that the path never names a socket that refuses connections.
  const std::string temp = path_ + ".binding";
  if (temp.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return fail("socket path " + path_);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, temp.c_str(), temp.size() + 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  ::unlink(temp.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind " + temp);
  if (::listen(listenFd_, 4) != 0) return fail("listen");
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail("rename to " + path_);
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void DecoderServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
    // shutdown wakes the thread from accept and from a blocked read.
    ::shutdown(listenFd_, SHUT_RDWR);
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void DecoderServer::Run() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::fprintf(stderr, "zt_sim_decoder: accept: %s\n", std::strerror(errno));
        return;
      }
      connFd_ = fd;
      board_.Connected();
    }
    Serve(fd);
    std::lock_guard<std::mutex> guard(lock_);
    board_.Disconnected();
    connFd_ = -1;
    ::close(fd);
  }
}

void DecoderServer::Serve(int fd) {
  simlink::Bytes raw;
  simlink::Request request;
  simlink::Answer answer;
  for (;;) {
    std::uint8_t head[simlink::kRequestHeaderSize];
    if (!simlink::ReadFull(fd, head, sizeof(head))) return;
    request.code = simlink::GetLe32(head);
    std::memcpy(request.bulkIo.data(), head + 4, 8);
    request.length = simlink::GetLe32(head + 12);
    const bool carriesData = request.code != simlink::kBulkRead && request.code != simlink::kPlainRead;
    if (carriesData && request.length > kMaxMessageData) {
      std::lock_guard<std::mutex> guard(lock_);
      board_.NoteError("message of " + std::to_string(request.length) + " data bytes; link dropped");
      return;
    }
    request.data.resize(carriesData ? request.length : 0);
    if (!request.data.empty() && !simlink::ReadFull(fd, request.data.data(), request.data.size())) return;

    DecoderBoard::Outcome outcome;
    simlink::Bytes reply;
    int delayMs = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      outcome = board_.Handle(request, answer);
      delayMs = board_.TakeAnswerDelay();
      if (outcome == DecoderBoard::Outcome::kAnswer) reply = simlink::EncodeAnswer(answer);
      if (board_.Recording()) {
        raw.assign(head, head + sizeof(head));
        raw.insert(raw.end(), request.data.begin(), request.data.end());
        board_.Record(raw, outcome == DecoderBoard::Outcome::kAnswer ? std::optional<simlink::Bytes>(reply)
                                                                       : std::nullopt);
      }
    }
    if (outcome == DecoderBoard::Outcome::kDropLink) return;
    if (!KeepBack(fd, delayMs)) return;
    if (outcome == DecoderBoard::Outcome::kAnswer && !simlink::WriteFull(fd, reply.data(), reply.size())) return;
  }
}

// A late answer whose link has gone is dropped at once, as a board drops it
// when it is unplugged: the connection after it is served without waiting out
// the delay.
bool DecoderServer::KeepBack(int fd, int delayMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  for (;;) {
    bool held;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return false;
      held = holding_;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (!held && left <= 0) return true;
    // Short slices: a held answer is let go, or the server stopped, without a
    // wake of its own.
    const int slice = held || left > 10 ? 10 : static_cast<int>(left);
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, slice) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  }
}

}  // namespace decsim
