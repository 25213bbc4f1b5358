// The simulated receiver's command interface (its normal mode at 115200 bit/s):
// it collects command lines and answers "VR" and "VRP" with the version reply
// lines the updater parses. Test rigs set its behaviour: the model text and the
// board versions, a receiver that is not ready yet, one that answers late or
// never, replies split into chunks, and noise between the lines.
//
// It works on single bytes and a send function, so it is testable without a
// line; the simulated receiver calls it for every byte it hears in normal mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class CommandMode {
 public:
  using Send = std::function<void(const std::string&)>;

  struct Config {
    std::string model = "ZT9300K";
    std::string mainVersion = "403A";
    std::string decoderVersion = "3N5A";
    std::string panelVersion = "603A";
    // Whole reply lines (without CR LF) in place of the ones built from the
    // fields above, for replies of unusual shape.
    std::string vrLine{};
    std::string vrpLine{};

    // Requests 1..silentRequests get no answer (the receiver still booting).
    int silentRequests = 0;
    // The next notReadyRequests requests are answered "Can not FIND" on "VR"
    // (the "VRP" answer still follows, which starts the updater's retry).
    int notReadyRequests = 0;
    // Never answers anything.
    bool silent = false;

    // 0: every reply line goes out in one write; otherwise in pieces of this
    // many bytes, chunkGapMs real milliseconds apart.
    std::size_t chunkSize = 0;
    int chunkGapMs = 0;
    // Sent before every reply line (and so between the lines).
    std::string noise{};
  };

  CommandMode() = default;
  explicit CommandMode(Config config) : config_(std::move(config)) {}

  void SetConfig(const Config& config);
  Config GetConfig() const;

  // One byte heard on the line. Replies go out through `send`.
  void OnByte(std::uint8_t byte, const Send& send);

  // The handler to plug into the simulated receiver's normal mode. The object
  // must outlive the receiver's use of it.
  std::function<void(std::uint8_t, const Send&)> Handler();

  // Version requests ("VR" commands) heard so far.
  int Requests() const;
  // The clock's tick count as each of them was heard.
  std::vector<std::uint32_t> RequestTicks() const;
  // Every non-empty command line heard, in order.
  std::vector<std::string> Commands() const;

  // The reply lines of an answered request, framed by CR LF, as sent.
  static std::string VrReply(const Config& c);
  static std::string VrpReply(const Config& c);

 private:
  enum class Answer { None, NotReady, Versions };
  Answer AnswerFor(int request) const;
  void Reply(const std::string& line, const Config& c, const Send& send) const;

  mutable std::mutex mutex_;
  Config config_;
  std::string line_;
  std::vector<std::uint32_t> requestTicks_;  // one per version request
  std::vector<std::string> commands_;
};

}  // namespace sim
