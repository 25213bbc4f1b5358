#include "RunOracle.h"

#include <cstdio>
#include <cstdlib>

namespace e2e {
namespace {

using decsim::DecoderBoard;

std::string Format(const char* format, long value) {
  char b[64];
  std::snprintf(b, sizeof(b), format, value);
  return b;
}

std::uint16_t Sum(const Bytes& b, std::size_t n) {
  std::uint16_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<std::uint16_t>(s + b[i]);
  return s;
}

// The writer's steps, from its command members up to the run, talking to a
// board of the same configuration as the one the real writer talks to.
class WriterModel {
 public:
  explicit WriterModel(const Scenario& s) : s_(s), board_(Config(s)) {}

  Expected Run();

 private:
  static decsim::BoardConfig Config(const Scenario& s) {
    decsim::BoardConfig c;
    c.boardCode = s.boardCode;
    c.faults = s.faults;
    return c;
  }

  void Connect() {
    board_.Connected();
    dead_ = false;
    ended_ = false;
  }
  void Disconnect() { board_.Disconnected(); }

  // One command and, for replyLength > 0, its reply as the writer reads it:
  // cleared to zero, filled only when the read succeeded.
  Bytes Transfer(const std::string& payload, std::size_t replyLength) {
    simlink::Answer a;
    bool sent = false;
    if (!dead_) {
      auto o = board_.Handle(simlink::BulkWriteRequest(payload), a);
      dead_ = o != DecoderBoard::Outcome::kAnswer;
      sent = o == DecoderBoard::Outcome::kAnswer && a.status == 0;
    }
    if (!sent) {
      out_.Logged("Send:DoBulkOut error");
      ended_ = true;
    }
    Bytes reply(replyLength, 0);
    if (replyLength == 0) return reply;
    bool got = false;
    if (!dead_) {
      auto o = board_.Handle(simlink::BulkReadRequest(static_cast<std::uint32_t>(replyLength)), a);
      // An answer that may still come leaves the stream unusable: the link
      // fails every further transfer until the writer connects again.
      dead_ = o == DecoderBoard::Outcome::kNoAnswer;
      got = o == DecoderBoard::Outcome::kAnswer && a.status == 0;
      if (got) std::copy_n(a.data.begin(), std::min(a.data.size(), replyLength), reply.begin());
    }
    if (!got) {
      out_.Logged("Rcv:DoBulkOut error");
      ended_ = true;
    }
    return reply;
  }
  static bool Echo(const Bytes& r, const char* letters) { return r[5] == letters[0] && r[6] == letters[1]; }

  std::string OpenDsp() {
    Transfer("$OPENDS\n", 0);
    out_.Logged("Open");
    Transfer("$UPDATE\n", 0);
    Bytes r = Transfer("$ZT8800DSOPEN\n", decsim::kOpenReply);
    out_.Logged(Render(r));
    out_.Logged("Open:end");
    std::string code;
    for (int i = 5; i < 7 && r[i] != 0; ++i) code += static_cast<char>(r[i]);
    return code;
  }
  bool SetAdr(std::uint32_t address) {
    const std::string text = Format("$FAS%06lx\n", address);
    Bytes r = Transfer(text, decsim::kShortReply);
    if (Echo(r, "FA")) return true;
    out_.Logged("SetAdr error");
    out_.Logged(text);
    out_.Logged(Render(r));
    return false;
  }
  bool ReadFlash() {
    Bytes r = Transfer("$FRE\n", decsim::kReadReply);
    if (!Echo(r, "FR")) {
      out_.Logged("ReadFlash error");
      out_.Logged(Render(r));
      return false;
    }
    std::copy_n(r.begin() + 8, decsim::kBlockSize, block_.begin());
    if (Sum(block_, decsim::kBlockSize) == (r[136] << 8 | r[137])) return true;
    out_.Logged("ReadFlash parity error");
    out_.Logged(Render(r));
    return false;
  }
  bool EraseSector(int sector) {
    Bytes r = Transfer(Format("$FES%02lx\n", sector), decsim::kShortReply);
    if (Echo(r, "FE")) return true;
    out_.Logged("Erase error:");
    out_.Logged(Render(r));
    return false;
  }
  bool EnableFlashWrite() {
    // The model board accepts any ten digits; the real one checks the code.
    Bytes r = Transfer("$FSO0000000000\n", decsim::kShortReply);
    if (Echo(r, "FS")) return true;
    out_.Logged("Prive error:");
    return false;
  }
  // True when the board took the block: echo "FW" and, read as hexadecimal,
  // the reply's number has the block's sum in its low 16 bits.
  bool WriteBlock(int protocol) {
    std::string text = protocol == 0 ? "$FWR" : "$FWW";
    for (std::size_t i = 0; i < decsim::kBlockSize; ++i) {
      if (protocol == 0) {
        text += Format("%02lX", block_[i]);
      } else {
        text += static_cast<char>(block_[i]);
      }
    }
    Bytes r = Transfer(text, decsim::kWriteReply);
    const std::string number(r.begin() + 8, r.end());
    return Echo(r, "FW") && (std::strtoul(number.c_str(), nullptr, 16) & 0xFFFF) == Sum(block_, decsim::kBlockSize);
  }
  // An attempt's opening steps, up to its first erase; false when the
  // privilege is refused.
  bool Open() {
    Connect();
    if (!EnableFlashWrite()) return false;
    OpenDsp();
    return true;
  }

  int WriteImage(const ImageFile& image, int protocol);
  void Progress(std::uint32_t done, std::uint32_t length, int counter) {
    if (counter % 10 == 0)
      out_.Reported(Format("P:%3ld%%\n", static_cast<long>(static_cast<double>(done) / length * 100 + 0.5)));
  }

  const Scenario& s_;
  DecoderBoard board_;
  Expected out_;
  bool dead_ = false;   // the board is out of reach until the next connect
  bool ended_ = false;  // a transfer failed since the last connect
  Bytes block_ = Bytes(1024, 0);
};

int WriterModel::WriteImage(const ImageFile& image, int protocol) {
  out_.Logged("enter 00");
  out_.Reported("I:WriteFile " + image.path + "\n");
  out_.Reported("I:File Version:1\n");
  if (!Open()) {
    out_.Reported("E:conect error. please retry. \n");
    return 1;
  }
  for (const Segment& seg : image.segments) {
    const std::uint32_t start = static_cast<std::uint32_t>(seg.bank) * decsim::kBankSize;
    const auto length = static_cast<std::uint32_t>(seg.data.size());
    out_.Reported("I:Erasing..\n");
    const int sectors = static_cast<int>((length + decsim::kBankSize - 1) / decsim::kBankSize);
    for (int sector = seg.bank; sector < seg.bank + sectors; ++sector) {
      out_.Reported(Format("I:Erase 0x%08lx\n", static_cast<long>(sector) * decsim::kBankSize));
      if (!EraseSector(sector)) {
        out_.Reported("I:Erase retry.");
        // A failed transfer ended the link: the retry goes over a new one.
        bool linked = true;
        if (ended_) {
          Disconnect();
          linked = Open();
        }
        if (!linked || !EraseSector(sector)) {
          out_.Reported(Format("E:erase error: %ld,", sector));
          return 1;
        }
      }
    }
    out_.Reported("I:OK\n");

    std::uint16_t written = 0, readBack = 0;
    out_.Reported("I:Writing..\n");
    // After a refused address or block no further block of the segment goes
    // out, and the segment fails; a refused address fails a segment only
    // when it has blocks.
    bool sent = SetAdr(start) || length == 0;
    int counter = 0;
    for (std::uint32_t done = 0; done < length; done += decsim::kBlockSize, ++counter) {
      const std::size_t n = std::min<std::size_t>(decsim::kBlockSize, length - done);
      std::copy_n(seg.data.begin() + done, n, block_.begin());
      std::fill(block_.begin() + n, block_.begin() + decsim::kBlockSize, 0xFF);
      written = static_cast<std::uint16_t>(written + Sum(block_, n));
      if (sent) sent = WriteBlock(protocol);
      Progress(done, length, counter);
    }
    out_.Reported("P:100%\n");

    out_.Reported("I:Comparing..\n");
    // Only blocks that came back from the address set for them are compared:
    // a failed read-back or address fails the segment as a sum difference
    // does. Once a transfer has failed nothing more is asked for, and the log
    // says so once.
    bool told = false;
    auto reachable = [&] {
      if (ended_ && !told) out_.Logged("Comparing: the link was lost, nothing more is read back");
      told = told || ended_;
      return !ended_;
    };
    bool complete = !reachable() || SetAdr(start) || length == 0;
    counter = 0;
    for (std::uint32_t done = 0; done < length; done += decsim::kBlockSize, ++counter) {
      const std::size_t n = std::min<std::size_t>(decsim::kBlockSize, length - done);
      if (!reachable() || !ReadFlash()) complete = false;
      readBack = static_cast<std::uint16_t>(readBack + Sum(block_, n));
      Progress(done, length, counter);
    }
    out_.Reported("P:100%\n");
    out_.Logged(Format("I:parity res:%ld", readBack) + Format(", ref:%ld\n", written));
    if (!sent || !complete || readBack != written) {
      out_.Reported("E:parity error\n");
      out_.Reported("E:parity error. retry\n");
      return 2;
    }
  }
  out_.Reported("I:Success\n");
  return 0;
}

Expected WriterModel::Run() {
  out_.Logged(std::string(45, '-'));
  out_.Reported("I:Ver.2507A\n");
  out_.Reported("I:Connecting..\n");
  auto finish = [&] {
    out_.flash = board_.Flash();
    return out_;
  };
  if (!s_.boardPresent) {
    out_.Reported("E:can not connect\n");
    return finish();
  }
  Connect();
  for (const ImageFile* f : {&s_.file1, &s_.file2}) {
    if (!f->exists) {
      out_.Reported("E:can not open. " + f->path + "\n");
      Disconnect();
      return finish();
    }
  }
  out_.Reported("I:File1 " + s_.file1.path + "\n");
  out_.Reported("I:File2 " + s_.file2.path + "\n");
  const std::string code = OpenDsp();
  SetAdr(0);
  const bool probe = ReadFlash();
  Disconnect();
  if (!probe) {
    out_.Reported("E:connection error\n");
    return finish();
  }
  out_.Reported("I:Connct OK\n");
  const ImageFile* image = &s_.file1;
  int protocol = 1;
  if (code == "OK") {
    protocol = 0;
    out_.Reported("I:PCB Type:0, protcol:0\n");
  } else if (code == "01") {
    out_.Reported("I:PCB Type:0, protcol:1\n");
  } else if (code == "02") {
    image = &s_.file2;
    out_.Reported("I:PCB Type:1, protcol:1\n");
  } else {
    out_.Reported("E:Unknown PCB type\n");
    return finish();
  }
  // The image the board takes is read through before anything is erased.
  std::string fault;
  if (image->illegal) {
    fault = "E:illegal file . " + image->path + "\n";
  } else if (image->headError != 0) {
    fault = Format("E:file error. %ld", image->headError);
  } else if (image->cutShort) {
    fault = "E:file error. 4\n";
  }
  if (!fault.empty()) {
    out_.Reported(fault);
    out_.Reported("E:Failure\n");
    return finish();
  }
  for (int i = 0; i < 3; ++i) {
    block_.assign(block_.size(), 0);
    const int r = WriteImage(*image, protocol);
    Disconnect();
    if (r == 1) out_.Reported("E:Failure\n");
    if (r != 2) break;
    out_.Reported(Format("I:Retry %ld\n", i));
  }
  return finish();
}

}  // namespace

void Expected::Reported(const std::string& message) {
  console += message;
  Logged(message);
}

void Expected::Logged(const std::string& message) {
  log.push_back(!message.empty() && message.back() == '\n' ? message.substr(0, message.size() - 1) : message);
}

Expected Predict(const Scenario& scenario) { return WriterModel(scenario).Run(); }

std::string Render(const Bytes& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) {
    if (b >= 0x21 && b <= 0x7E) {
      s += static_cast<char>(b);
    } else {
      char h[8];
      std::snprintf(h, sizeof(h), "[%02x]", b);
      s += h;
    }
  }
  return s;
}

}  // namespace e2e
