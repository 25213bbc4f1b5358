// Serves one DecoderBoard on a Unix stream socket in a thread of its own, one
// connection at a time, as the receiver's single USB interface would.
#pragma once

#include "DecoderBoard.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace decsim {

class DecoderServer {
 public:
  DecoderServer(std::string socketPath, BoardConfig config);
  ~DecoderServer();
  DecoderServer(const DecoderServer&) = delete;
  DecoderServer& operator=(const DecoderServer&) = delete;

  // Binds, listens and starts serving. The socket path appears only once the
  // board accepts connections, so a rig may simply wait for it to exist.
  bool Start(std::string* error = nullptr);
  // Stops serving, closes the socket and removes its path. Idempotent.
  void Stop();

  const std::string& SocketPath() const { return path_; }

  // While held, every answer is kept back once its request has been handled,
  // until the rig lets the answers go: a rig that must find a request still
  // under way need not guess how long a delay outlasts a loaded machine.
  void HoldAnswers(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    holding_ = hold;
  }

  // Runs f on the board under the server's lock (the board is busy otherwise).
  template <class F>
  auto WithBoard(F f) {
    std::lock_guard<std::mutex> guard(lock_);
    return f(board_);
  }
  Bytes Flash() { return WithBoard([](DecoderBoard& b) { return b.Flash(); }); }
  std::vector<std::string> Errors() { return WithBoard([](DecoderBoard& b) { return b.Errors(); }); }
  std::vector<std::string> Commands() { return WithBoard([](DecoderBoard& b) { return b.Commands(); }); }
  std::vector<ControlRequest> ControlRequests() {
    return WithBoard([](DecoderBoard& b) { return b.ControlRequests(); });
  }

 private:
  void Run();
  void Serve(int fd);
  // Keeps an answer back for `delayMs` real milliseconds and while answers
  // are held; false once the link has gone meanwhile (or the server stops).
  bool KeepBack(int fd, int delayMs);

  std::string path_;
  std::mutex lock_;
  DecoderBoard board_;
  int listenFd_ = -1;
  int connFd_ = -1;  // guarded by lock_, so Stop can wake a blocked read
  bool stopping_ = false;
  bool holding_ = false;  // guarded by lock_
  std::thread thread_;
};

}  // namespace decsim
