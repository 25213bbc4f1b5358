// Each layer of the device interface keeps its own rule for a read that
// fails: the link behind the handle puts none of the failed transfer's bytes
// into the caller's buffer, and the request layer above it clears the pieces
// of a reply in several transfers that came before the failed one. Each rule
// is tested at its own layer, so that neither hides the other's loss.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Backend.h"
#include "BoardFixture.h"
#include "Clock.h"
#include "DeviceIo.h"

using namespace writertest;
using namespace platform::usb;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kUntouched = 0x42;

// The control block of a bulk read of `length` bytes from the reply endpoint.
void ReadControl(std::uint8_t* control, std::uint32_t length) {
  std::memset(control, 0, 8);
  control[0] = 0x88;
  for (int i = 0; i < 4; ++i) control[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// --- the simulator link -----------------------------------------------------

// The board's answer carries a failed status and bytes: a granting reply
// whole, or only its first bytes, to a bulk read or to a plain read.
TEST(SimLinkLayer, AFailedReadPutsNothingIntoTheBuffer) {
  struct Case {
    const char* name;
    std::uint32_t code;
    std::size_t bytesWithTheFailure;
  };
  const Bytes granting = MakeReply("FS", {}, 10);
  for (const Case& c : {Case{"bulk read, whole reply", kRequestBulkRead, 10},
                        Case{"bulk read, first bytes", kRequestBulkRead, 7},
                        Case{"plain read", kRequestPlainRead, 10}}) {
    SCOPED_TRACE(c.name);
    ScriptedBoard board([&](const Request&) {
      return Answer{7, Bytes(granting.begin(), granting.begin() + static_cast<long>(c.bytesWithTheFailure)), false};
    });
    std::unique_ptr<Device> link = sim_side::Open(std::string(sim_side::kPathPrefix) + board.SocketPath());
    ASSERT_TRUE(link) << LastErrorDetail();
    std::uint8_t control[8] = {};
    if (c.code == kRequestBulkRead) ReadControl(control, 10);
    Bytes buffer(10, kUntouched);
    ASSERT_TRUE(link->Start(c.code, control, nullptr, 0, buffer.data(), 10)) << LastErrorDetail();
    std::uint32_t transferred = 99;
    EXPECT_FALSE(link->Finish(platform::GetTickCount() + 60000, &transferred));
    EXPECT_EQ(GetLastError(), kErrorGenFailure);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(buffer, Bytes(10, kUntouched));
  }
}

// --- the request layer ------------------------------------------------------

// A link that keeps its own rule: each read gives the bytes of its piece of
// the script and fails where the script says so, putting nothing into the
// buffer then. A piece that is not there yet comes back empty.
class PieceLink final : public Device {
 public:
  struct Piece {
    Bytes bytes;
    bool fails = false;
  };
  explicit PieceLink(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  bool Start(std::uint32_t, const std::uint8_t*, const void*, std::uint32_t, void* data, std::uint32_t dataSize) override {
    data_ = static_cast<std::uint8_t*>(data);
    room_ = dataSize;
    return true;
  }
  bool Await(std::uint32_t) override { return true; }
  bool Finish(std::uint32_t, std::uint32_t* transferred) override {
    *transferred = 0;
    if (next_ >= pieces_.size()) return true;
    const Piece& p = pieces_[next_++];
    if (p.fails) {
      SetFailure(kErrorGenFailure, "the piece failed");
      return false;
    }
    const std::size_t n = p.bytes.size() < room_ ? p.bytes.size() : room_;
    std::memcpy(data_, p.bytes.data(), n);
    *transferred = static_cast<std::uint32_t>(n);
    return true;
  }
  bool Cancel(std::uint32_t) override { return true; }
  void Release() override { released = true; }

  bool released = false;

 private:
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;
  std::uint8_t* data_ = nullptr;
  std::uint32_t room_ = 0;
};

// A reply of 10 bytes whose first 7 came before the read failed, or before
// its wait ran out, is no reply: those 7 bytes are cleared and the read
// delivers none. A read whose first piece fails finds nothing to clear.
TEST(RequestLayer, AFailedReadInPiecesClearsThePiecesThatCame) {
  struct Case {
    const char* name;
    std::vector<PieceLink::Piece> pieces;
    Bytes after;
  };
  const Bytes first = {0x11, 0x22, 0x33, 0x44, 0x55, 'F', 'S'};  // the first 7 bytes of a reply
  const Bytes clearedFirst = {0, 0, 0, 0, 0, 0, 0, kUntouched, kUntouched, kUntouched};
  const Case cases[] = {
      {"a later piece fails", {{first}, {{}, true}}, clearedFirst},
      {"the rest does not come in time", {{first}}, clearedFirst},
      {"the first piece fails", {{{}, true}}, Bytes(10, kUntouched)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceLink link(c.pieces);
    std::uint8_t control[8];
    ReadControl(control, 10);
    Bytes buffer(10, kUntouched);
    Overlapped ol;
    std::uint32_t returned = 99;
    ASSERT_FALSE(DeviceIoControl(&link, kRequestBulkRead, control, 8, buffer.data(), 10, &returned, &ol));
    ASSERT_EQ(GetLastError(), kErrorIoPending);
    EXPECT_FALSE(GetOverlappedResult(&link, &ol, &returned, 50));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(buffer, c.after);
    EXPECT_TRUE(link.released);  // the failed read ended the link
  }
}

}  // namespace
