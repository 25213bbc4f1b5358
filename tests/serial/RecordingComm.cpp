#include "RecordingComm.h"

#include "Clock.h"

#include <poll.h>

#include <cstring>

using namespace platform::comm;

namespace commtest {

// Locked because ports on several threads write to the same log.
void RecordingLog::Add(CommCall call) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(std::move(call));
}

std::vector<CommCall> RecordingLog::Calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

// Keeps the order of the calls, matching op exactly.
std::vector<CommCall> RecordingLog::Calls(const std::string& op) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<CommCall> out;
  for (const CommCall& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void RecordingLog::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.clear();
}

// Called with lock_ held. index_ is the port's 1-based position in the driver's opening order.
CommCall RecordingPort::Make(const std::string& op) {
  CommCall c;
  c.op = op;
  c.tick = platform::GetTickCount();
  c.port = index_;
  return c;
}

// Needs lock_ held. A call refused here is counted but not logged.
bool RecordingPort::Refuse() {
  if (!closed_) return false;
  ++afterClose_;
  return true;
}

int RecordingPort::CallsAfterClose() {
  std::lock_guard<std::mutex> guard(lock_);
  return afterClose_;
}

void RecordingPort::HoldWrites(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  hold_ = hold;
  changed_.notify_all();
}

// Pending events build up until a WaitCommEvent with a matching mask takes them. Setting signal_
// ends a wait already blocked in poll.
void RecordingPort::Receive(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  pendingEvents_ |= EV_RXCHAR;
  signal_.Set();
}

void RecordingPort::Event(std::uint32_t events, std::uint32_t errorWord) {
  std::lock_guard<std::mutex> guard(lock_);
  pendingEvents_ |= events;
  errorWord_ |= errorWord;
  signal_.Set();
}

// Stays set, so every later wait fails too.
void RecordingPort::FailWaits() {
  std::lock_guard<std::mutex> guard(lock_);
  waitsFail_ = true;
  signal_.Set();
}

int RecordingPort::WaitsFailed() {
  std::lock_guard<std::mutex> guard(lock_);
  return waitsFailed_;
}

std::size_t RecordingPort::InputLength() {
  std::lock_guard<std::mutex> guard(lock_);
  return input_.size();
}

bool RecordingPort::Closed() {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

bool RecordingPort::SetupComm(std::uint32_t inQueue, std::uint32_t outQueue) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  CommCall c = Make("SetupComm");
  c.a = inQueue;
  c.b = outQueue;
  log_->Add(c);
  return acceptSetup;
}

bool RecordingPort::PurgeComm(std::uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  CommCall c = Make("PurgeComm");
  c.a = flags;
  log_->Add(c);
  if (flags & PURGE_TXABORT) ++txAbortGen_;
  if (flags & PURGE_RXABORT) ++rxAbortGen_;
  if (flags & PURGE_RXCLEAR) input_.clear();
  changed_.notify_all();
  return true;
}

// Keeps the caller's DCBlength and copies the rest from the last block acceptState let through.
bool RecordingPort::GetCommState(DCB& dcb) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  log_->Add(Make("GetCommState"));
  std::uint32_t length = dcb.DCBlength;
  dcb = state_;
  dcb.DCBlength = length;
  return true;
}

// Logged even when acceptState refuses it, in which case the previous block stays.
bool RecordingPort::SetCommState(const DCB& dcb) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  CommCall c = Make("SetCommState");
  c.dcb = dcb;
  log_->Add(c);
  if (!acceptState(dcb)) return false;
  state_ = dcb;
  return true;
}

bool RecordingPort::GetCommTimeouts(COMMTIMEOUTS& t) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  log_->Add(Make("GetCommTimeouts"));
  t = timeouts_;
  return true;
}

bool RecordingPort::SetCommTimeouts(const COMMTIMEOUTS& t) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  CommCall c = Make("SetCommTimeouts");
  c.timeouts = t;
  log_->Add(c);
  if (!acceptTimeouts) return false;
  timeouts_ = t;
  return true;
}

bool RecordingPort::SetCommMask(std::uint32_t mask) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  CommCall c = Make("SetCommMask");
  c.a = mask;
  log_->Add(c);
  mask_ = mask;
  return true;
}

WaitStatus RecordingPort::WaitCommEvent(std::uint32_t& events, WakeEvent& wake) {
  events = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // A zero mask, a close or FailWaits ends every wait as failed, and each such end is counted.
      if (closed_ || mask_ == 0 || waitsFail_) {
        ++waitsFailed_;
        return WaitStatus::Failed;
      }
      std::uint32_t found = pendingEvents_ & mask_;
      if (found != 0) {
        // Clears every pending event, including those outside the mask.
        pendingEvents_ = 0;
        events = found;
        return WaitStatus::Event;
      }
    }
    // Polls without the lock and with no time limit. Only a Set on the caller's wake fd or on
    // signal_ ends it, and the loop then checks the state again.
    pollfd p[2] = {{wake.Fd(), POLLIN, 0}, {signal_.Fd(), POLLIN, 0}};
    poll(p, 2, -1);
    if (p[1].revents) signal_.Consume();
    // With closeTakesWake, a wake is held until Close runs and is then reported as a failure, as a
    // close would be.
    if (p[0].revents && wake.Consume()) {
      if (!closeTakesWake) return WaitStatus::Woken;
      std::unique_lock<std::mutex> lock(lock_);
      changed_.wait(lock, [this] { return closed_; });
      return WaitStatus::Failed;
    }
  }
}

// Needs lock_ held. A PurgeComm with RXABORT since the read began, or a close, fails it. Queued
// bytes are copied up to the size. The deadline is compared as a signed difference, so it survives
// tick wrap: with a deadline of 5 and the tick at 4294967294, the difference is 7 and the read is
// still pending.
IoStatus RecordingPort::StepRead(std::uint32_t& done) {
  if (rxAbortGen_ != readGen_ || closed_) return IoStatus::Failed;
  while (readGot_ < readSize_ && !input_.empty()) {
    readBuf_[readGot_++] = input_.front();
    input_.pop_front();
  }
  done = readGot_;
  if (readGot_ == readSize_) return IoStatus::Done;
  if (readLimited_ && static_cast<std::int32_t>(readDeadline_ - platform::GetTickCount()) <= 0) return IoStatus::Done;
  return IoStatus::Pending;
}

IoStatus RecordingPort::StartRead(void* buf, std::uint32_t size, std::uint32_t& done) {
  std::lock_guard<std::mutex> guard(lock_);
  done = 0;
  if (Refuse()) return IoStatus::Failed;
  CommCall c = Make("StartRead");
  c.a = size;
  log_->Add(c);
  readBuf_ = static_cast<char*>(buf);
  readSize_ = size;
  readGot_ = 0;
  readGen_ = rxAbortGen_;
  // For example, a multiplier of 10, a constant of 100 and 4 bytes give 140 ms. A total of 0 means
  // no limit, so the read is only done when full.
  std::uint32_t total = timeouts_.ReadTotalTimeoutMultiplier * size + timeouts_.ReadTotalTimeoutConstant;
  readLimited_ = total > 0;
  readDeadline_ = platform::GetTickCount() + total;
  return StepRead(done);
}

IoStatus RecordingPort::PollRead(std::uint32_t& done) {
  std::lock_guard<std::mutex> guard(lock_);
  // Set first, so a poll that fails still reports the bytes copied so far.
  done = readGot_;
  return StepRead(done);
}

// The bytes are logged before failWrites is checked. The abort count is remembered, so a later TX
// abort can end a held write.
IoStatus RecordingPort::StartWrite(const void* data, std::uint32_t size, std::uint32_t& done) {
  std::lock_guard<std::mutex> guard(lock_);
  done = 0;
  if (Refuse()) return IoStatus::Failed;
  CommCall c = Make("Write");
  c.data.assign(static_cast<const char*>(data), size);
  c.a = size;
  log_->Add(c);
  if (failWrites) return IoStatus::Failed;
  writeSize_ = size;
  writeGen_ = txAbortGen_;
  if (!hold_) {
    done = size;
    return IoStatus::Done;
  }
  return IoStatus::Pending;
}

bool RecordingPort::FinishWrite(std::uint32_t& done) {
  std::unique_lock<std::mutex> lock(lock_);
  // Returns once writes are released, an output purge has aborted this write, or the port has
  // closed. Abort and close both report 0 bytes and false.
  changed_.wait(lock, [this] { return !hold_ || txAbortGen_ != writeGen_ || closed_; });
  if (txAbortGen_ != writeGen_ || closed_) {
    done = 0;
    return false;
  }
  done = writeSize_;
  return true;
}

bool RecordingPort::FlushFileBuffers() {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  log_->Add(Make("Flush"));
  return true;
}

// Not logged: an opening's logged steps are those that set the port up.
bool RecordingPort::StartFlushThread() {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  return flushThreadWorks;
}

// Not logged. Error bits are handed out once and then cleared. inQueue is the count of received
// bytes not yet read.
bool RecordingPort::ClearCommError(std::uint32_t& errors, std::uint32_t& inQueue) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse() || !clearErrorWorks) return false;
  errors = errorWord_;
  errorWord_ = 0;
  inQueue = static_cast<std::uint32_t>(input_.size());
  return true;
}

bool RecordingPort::GetCommModemStatus(std::uint32_t& status) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  log_->Add(Make("ModemStatus"));
  // Logged before modemSupported can turn the call down.
  if (!modemSupported) return false;
  status = modemStatus;
  return true;
}

bool RecordingPort::EscapeCommFunction(std::uint32_t function) {
  std::lock_guard<std::mutex> guard(lock_);
  if (Refuse()) return false;
  CommCall c = Make("Escape");
  c.a = function;
  log_->Add(c);
  return true;
}

// A second Close does nothing and is neither logged nor counted. The first wakes both FinishWrite
// and the wait after a taken wake through changed_, and a poll through signal_.
void RecordingPort::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_) return;
  closed_ = true;
  log_->Add(Make("Close"));
  changed_.notify_all();
  signal_.Set();
}

// Logged even for absent names, which get nullptr and no port. Each port's index is the number
// made so far plus one. onOpen lets a test set the port up before the caller gets it.
std::shared_ptr<CommPort> RecordingDriver::Open(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  CommCall c;
  c.op = "Open";
  c.data = name;
  c.tick = platform::GetTickCount();
  log->Add(c);
  if (present.count(name) == 0) return nullptr;
  auto port = std::make_shared<RecordingPort>(log, static_cast<int>(ports_.size()) + 1);
  if (onOpen) onOpen(*port);
  ports_.push_back(port);
  return port;
}

// nullptr until a port has been opened.
std::shared_ptr<RecordingPort> RecordingDriver::Last() {
  std::lock_guard<std::mutex> guard(lock_);
  return ports_.empty() ? nullptr : ports_.back();
}

std::vector<std::shared_ptr<RecordingPort>> RecordingDriver::All() {
  std::lock_guard<std::mutex> guard(lock_);
  return ports_;
}

}  // namespace commtest
