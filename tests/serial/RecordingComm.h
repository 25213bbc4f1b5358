// A recording stand-in for the comm API: every call the component makes is
// logged in order with its arguments and the platform clock's tick; the test
// scripts answers, holds writes, and injects received bytes and port events.
#pragma once

#include "Comm.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace commtest {

using platform::comm::COMMTIMEOUTS;
using platform::comm::DCB;

struct CommCall {
  std::string op;  // Open, SetupComm, PurgeComm, GetCommState, SetCommState, GetCommTimeouts,
                   // SetCommTimeouts, SetCommMask, Escape, Write, Flush, StartRead, ModemStatus, Close
  std::uint32_t a = 0, b = 0;
  DCB dcb;
  COMMTIMEOUTS timeouts;
  std::string data;
  std::uint32_t tick = 0;
  int port = 0;  // which opening of the driver (1, 2, ...)
};

class RecordingLog {
 public:
  void Add(CommCall call);
  std::vector<CommCall> Calls() const;
  // The calls of one kind.
  std::vector<CommCall> Calls(const std::string& op) const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<CommCall> calls_;
};

class RecordingPort : public platform::comm::CommPort {
 public:
  RecordingPort(std::shared_ptr<RecordingLog> log, int index) : log_(std::move(log)), index_(index) {}

  // Scripted answers.
  std::function<bool(const DCB&)> acceptState = [](const DCB&) { return true; };
  bool acceptSetup = true;
  bool acceptTimeouts = true;
  bool modemSupported = true;
  std::uint32_t modemStatus = 0;
  bool clearErrorWorks = true;
  bool failWrites = false;  // writes fail at once
  bool flushThreadWorks = true;  // false: no flush thread can be made
  // A wake that comes with the close is taken and the wait answers Failed, as
  // a port's wait that sees both at once may (set before the threads start).
  bool closeTakesWake = false;

  // While held, writes stay pending until released (or aborted by a purge).
  void HoldWrites(bool hold);
  // Bytes arriving from the line (raise EV_RXCHAR).
  void Receive(const std::string& bytes);
  // Line errors (CE_* word) and/or a break arriving with the next event.
  void Event(std::uint32_t events, std::uint32_t errorWord = 0);
  std::size_t InputLength();
  // The line is gone: every event wait fails from now on.
  void FailWaits();
  int WaitsFailed();
  bool Closed();

  // CommPort
  std::uint32_t Handle() const override { return 100u + static_cast<std::uint32_t>(index_); }
  bool SetupComm(std::uint32_t inQueue, std::uint32_t outQueue) override;
  bool PurgeComm(std::uint32_t flags) override;
  bool GetCommState(DCB& dcb) override;
  bool SetCommState(const DCB& dcb) override;
  bool GetCommTimeouts(COMMTIMEOUTS& t) override;
  bool SetCommTimeouts(const COMMTIMEOUTS& t) override;
  bool SetCommMask(std::uint32_t mask) override;
  platform::comm::WaitStatus WaitCommEvent(std::uint32_t& events, platform::comm::WakeEvent& wake) override;
  platform::comm::IoStatus StartRead(void* buf, std::uint32_t size, std::uint32_t& done) override;
  platform::comm::IoStatus PollRead(std::uint32_t& done) override;
  platform::comm::IoStatus StartWrite(const void* data, std::uint32_t size, std::uint32_t& done) override;
  bool FinishWrite(std::uint32_t& done) override;
  bool FlushFileBuffers() override;
  bool StartFlushThread() override;
  bool ClearCommError(std::uint32_t& errors, std::uint32_t& inQueue) override;
  bool GetCommModemStatus(std::uint32_t& status) override;
  bool EscapeCommFunction(std::uint32_t function) override;
  void Close() override;

  // Calls made after Close (each refused without effect).
  int CallsAfterClose();

 private:
  CommCall Make(const std::string& op);
  bool Refuse();  // counts a call after Close; lock_ held
  platform::comm::IoStatus StepRead(std::uint32_t& done);

  std::shared_ptr<RecordingLog> log_;
  int index_;
  std::mutex lock_;
  std::condition_variable changed_;
  platform::comm::WakeEvent signal_;
  bool closed_ = false;
  bool waitsFail_ = false;
  int waitsFailed_ = 0;
  int afterClose_ = 0;
  bool hold_ = false;
  std::uint32_t txAbortGen_ = 0, rxAbortGen_ = 0;
  std::uint32_t mask_ = 0;
  std::uint32_t pendingEvents_ = 0;
  std::uint32_t errorWord_ = 0;
  std::deque<char> input_;
  DCB state_;
  COMMTIMEOUTS timeouts_;
  // the pending read (window thread)
  char* readBuf_ = nullptr;
  std::uint32_t readSize_ = 0, readGot_ = 0, readDeadline_ = 0, readGen_ = 0;
  bool readLimited_ = false;
  // the pending write (writer thread)
  std::uint32_t writeSize_ = 0, writeGen_ = 0;
};

class RecordingDriver : public platform::comm::CommDriver {
 public:
  RecordingDriver() : log(std::make_shared<RecordingLog>()) {}
  // Port names that exist ("COM1" ...). COM1 to COM9 at first.
  std::set<std::string> present{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"};
  // Set up each port as it is opened, before the component sees it.
  std::function<void(RecordingPort&)> onOpen;

  std::shared_ptr<platform::comm::CommPort> Open(const std::string& name) override;
  // The port of the latest opening (null before the first).
  std::shared_ptr<RecordingPort> Last();
  std::vector<std::shared_ptr<RecordingPort>> All();

  std::shared_ptr<RecordingLog> log;

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<RecordingPort>> ports_;
};

}  // namespace commtest
