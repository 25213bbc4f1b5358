// A stand-in for the receiver on the simulator link, for the writer's unit
// tests: it serves the socket named by ZT9300K_USB_SIM on a thread of its
// own, records every request and answers each through a handler. MiniBoard
// is a handler that behaves like a small decoder board (echo letters, sums,
// flash that moves one block per block command) with a few faults on request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace writertest {

struct Request {
  std::uint32_t code = 0;
  std::uint8_t control[8] = {};
  std::uint32_t n = 0;
  std::vector<std::uint8_t> data;  // the frame of a bulk write

  // The command text carried by a bulk write's frame.
  std::string Payload() const;
};

struct Answer {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> bytes;
  bool silent = false;  // never answer
};

class ScriptedBoard {
 public:
  using Handler = std::function<Answer(const Request&)>;

  explicit ScriptedBoard(Handler handler);
  ~ScriptedBoard();

  const std::string& SocketPath() const { return path_; }
  std::vector<Request> Requests() const;
  // The command texts of the bulk writes so far.
  std::vector<std::string> Commands() const;
  int Connections() const;

 private:
  void Serve();

  Handler handler_;
  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int stopFd_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  int connections_ = 0;
  std::thread thread_;
};

// Sets ZT9300K_USB_SIM to the board's socket for its lifetime.
class SimEnvironment {
 public:
  explicit SimEnvironment(const ScriptedBoard& board);
  ~SimEnvironment();
};

// A reply of `length` bytes with the echo letters at 5 and 6 and `data` from 8.
std::vector<std::uint8_t> MakeReply(const char* echo, const std::vector<std::uint8_t>& data, int length);

class MiniBoard {
 public:
  explicit MiniBoard(std::string code = "01") : code_(std::move(code)), flash_(30 * 0x10000, 0xFF) {}

  ScriptedBoard::Handler Handler();

  // Faults: the first `n` erases of a sector fail; the privilege is refused;
  // the read-back of the first block read of every compare pass differs.
  std::map<int, int> eraseFailures;
  bool refusePrivilege = false;
  int corruptReadBackPasses = 0;

  std::vector<std::uint8_t> Flash(std::uint32_t address, std::uint32_t length) const;
  std::vector<int> Erased() const;
  int BlocksWritten() const;

 private:
  Answer Handle(const Request& r);

  std::string code_;
  mutable std::mutex lock_;
  std::vector<std::uint8_t> flash_;
  std::vector<int> erased_;
  std::uint32_t address_ = 0;
  std::string last_;
  int blocksWritten_ = 0;
  bool firstReadOfPass_ = false;
};

// A scratch folder that is the current directory for its lifetime.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& Path() const { return path_; }
  std::vector<std::string> LogLines() const;  // log.txt lines without their time stamps

 private:
  std::string path_;
  std::string old_;
};

}  // namespace writertest
