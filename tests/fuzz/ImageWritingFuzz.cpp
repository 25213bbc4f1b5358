// Fuzzes the image-writing loop: one attempt (WriteImage) over a fuzzed image
// against the simulated decoder board, served in this process over the
// simulator link, with one board fault chosen by the input. Whatever the image
// and the fault, an attempt that reports success must leave the flash holding
// exactly what the image's segments say, and only a well-formed image may
// succeed; whatever the outcome, no sector outside the image changes; nothing
// may read or write out of bounds.
//
// Input: byte 0 chooses the protocol (bit 0) and the fault (bits 1 to 3),
// byte 1 the command the fault hits, byte 2 its occurrence; the rest is the
// plain image, scrambled into a file as the encoder does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "DecoderServer.h"
#include "DspLink.h"
#include "FuzzCheck.h"
#include "ImageFormat.h"
#include "Writer.h"

namespace {

// The checks below and the simulated board (built without coverage, see
// CMakeLists.txt) are not what is fuzzed: their branches would only lead the
// fuzzer away from the writer's, and tracing their loops over the flash took
// most of its time.
#define ZT_NOT_FUZZED __attribute__((no_sanitize("coverage")))

struct Segment {
  std::uint32_t bank;
  std::uint32_t length;
  const std::uint8_t* data;
};

// The plain image as the writer must take it: false when it is no image it
// may write (wrong version, a bank above 15, a length above 0xF0000, data cut
// short). Fewer than five bytes after the last segment are ignored.
// `named` marks the sectors the attempt may erase: those its segment heads
// name, the head of a segment cut short included (its sectors are erased
// before its data runs out); a head with a bank above 15 or a length above
// 0xF0000 is refused before anything is erased.
ZT_NOT_FUZZED bool Parse(const std::uint8_t* p, std::size_t n, std::vector<Segment>* segments, std::vector<bool>* named) {
  named->assign(decsim::kFlashSize / decsim::kBankSize, false);
  if (n < 1 || p[0] != kImageVersion) return false;
  std::size_t at = 1;
  while (n - at >= 5) {
    std::uint32_t bank = p[at];
    std::uint32_t length = static_cast<std::uint32_t>(p[at + 1]) << 24 | p[at + 2] << 16 | p[at + 3] << 8 | p[at + 4];
    at += 5;
    if (bank > 15 || length > 0xF0000) return false;
    std::uint32_t sectors = (length + decsim::kBankSize - 1) / decsim::kBankSize;
    for (std::uint32_t s = bank; s < bank + sectors && s < named->size(); ++s) (*named)[s] = true;
    if (n - at < length) return false;
    segments->push_back({bank, length, p + at});
    at += length;
  }
  return true;
}

// The board's flash before anything is written, built once.
ZT_NOT_FUZZED const decsim::Bytes& OldFlash() {
  static const decsim::Bytes flash = [] {
    decsim::Bytes f(decsim::kFlashSize);
    for (std::uint32_t a = 0; a < decsim::kFlashSize; ++a) f[a] = decsim::OldFirmwareByte(a);
    return f;
  }();
  return flash;
}

// The flash after the segments were written in order over the board's old
// firmware: each segment's sectors erased, then its bytes written.
ZT_NOT_FUZZED decsim::Bytes FlashAfter(const std::vector<Segment>& segments) {
  decsim::Bytes flash = OldFlash();
  for (const Segment& s : segments) {
    std::uint32_t sectors = (s.length + decsim::kBankSize - 1) / decsim::kBankSize;
    std::fill_n(flash.begin() + s.bank * decsim::kBankSize, sectors * decsim::kBankSize, 0xFF);
    std::copy_n(s.data, s.length, flash.begin() + s.bank * decsim::kBankSize);
  }
  return flash;
}

// True when every byte of a sector the image does not name is the old
// firmware's: a block that landed outside its segment shows here even when
// the attempt failed and its retry would have mended the segment itself.
ZT_NOT_FUZZED bool OnlyNamedSectorsChanged(const decsim::Bytes& flash, const std::vector<bool>& named) {
  const decsim::Bytes& old = OldFlash();
  for (std::uint32_t s = 0; s < named.size(); ++s) {
    const std::size_t at = std::size_t{s} * decsim::kBankSize;
    if (!named[s] && std::memcmp(flash.data() + at, old.data() + at, decsim::kBankSize) != 0) return false;
  }
  return true;
}

decsim::Faults FaultOf(const std::uint8_t* head, int protocol) {
  // The commands with a reply come first. A refusal is a reply, so it only
  // hits those: the writer reads nothing after "$OPENDS", and a refused one
  // just leaves the board to complain of the next step while it opens anyway.
  static const char* const kTargets[] = {"$FW", "$FRE", "$FAS", "$FES", "$FSO", "$ZT8800DSOPEN", "$OPENDS"};
  constexpr std::size_t kAll = sizeof kTargets / sizeof kTargets[0];
  constexpr std::size_t kWithReply = kAll - 1;
  constexpr int kRefusal = 6;
  const int kind = (head[0] >> 1) & 7;
  std::string target = kTargets[head[1] % (kind == kRefusal ? kWithReply : kAll)];
  if (target == "$FW") target = protocol == 0 ? "$FWR" : "$FWW";
  const decsim::CommandTrigger trigger{target, 1 + head[2] % 40};
  decsim::Faults f;
  switch (kind) {
    case 1: f.dropLink = trigger; break;
    case 2: f.silentReply = trigger; break;
    case 3: f.compareErrorAttempts = 1; break;
    case 4: f.eraseFailures = 1; break;
    case 5: f.eraseFailures = 2; break;
    case kRefusal: f.refuse = trigger; break;
    // A read-back changed in the first opening and a reply that never comes:
    // the time-out ends the link, a failed erase goes on over a fresh one,
    // and there no read-back is changed.
    case 7:
      f.compareErrorAttempts = 1;
      f.silentReply = trigger;
      break;
    default: break;  // no fault
  }
  return f;
}

std::string g_dir;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The scratch folder goes when this process ends, however it ends. A failed
// check or a sanitizer's report ends it through libFuzzer's _Exit, past every
// atexit handler, and a time-out may kill it; so a child process that only
// waits for the end of a pipe whose one writer is this process removes the
// folder then.
void RemoveWhenThisProcessEnds(const std::string& dir) {
  const std::string image = dir + "/image.Z93", socket = dir + "/board.sock";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) FuzzFail(Errno("pipe2"));
  const pid_t pid = ::fork();
  if (pid < 0) FuzzFail(Errno("fork"));
  if (pid == 0) {
    ::close(ends[1]);
    // Whoever reads this program's output must not wait for this child.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    char byte;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::unlink(image.c_str());
    ::unlink(socket.c_str());
    ::rmdir(dir.c_str());
    ::_exit(0);
  }
  ::close(ends[0]);  // the write end stays open for this process's life
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zt-fuzz-writing-XXXXXX";
  if (!::mkdtemp(pattern.data())) FuzzFail(Errno(("mkdtemp " + pattern).c_str()));
  g_dir = pattern;
  RemoveWhenThisProcessEnds(g_dir);
  // The working folder stays the caller's, so that relative corpus paths and
  // crash files mean what they say. The writer's log.txt goes there, as in
  // the field, and is removed after every attempt: a log.txt of someone
  // else's is never touched.
  if (::access("log.txt", F_OK) == 0) {
    std::fprintf(stderr, "zt_fuzz_image_writing: run it in a folder without a log.txt\n");
    std::exit(2);
  }
  std::atexit([] { ::unlink("log.txt"); });
  if (!std::freopen("/dev/null", "w", stdout)) FuzzFail(Errno("stdout to /dev/null"));  // its console lines
  ::setenv("ZT9300K_USB_SIM", (g_dir + "/board.sock").c_str(), 1);
  ::setenv("ZT9300K_USB_ID", "ffff:fffe", 1);  // no real USB device takes part
  // The attempt's waits (2.5 s of clock per attempt) cost a few milliseconds;
  // the 5 s transfer bound stays far above a reply's time.
  platform::SetClockSpeed(1000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int protocol = data[0] & 1;
  const std::uint8_t* plain = data + 3;
  const std::size_t plainSize = size - 3;

  decsim::BoardConfig config;
  config.boardCode = protocol == 0 ? "OK" : "01";
  config.faults = FaultOf(data, protocol);
  decsim::DecoderServer board(g_dir + "/board.sock", config);
  std::string startError;
  if (!board.Start(&startError)) FuzzFail("the simulated board did not start: " + startError);

  std::vector<std::uint8_t> scrambled(plain, plain + plainSize);
  const std::string image = g_dir + "/image.Z93";
  std::FILE* f = std::fopen(image.c_str(), "wb");
  if (!f) FuzzFail(Errno(image.c_str()));
  std::uint32_t seed = kImageSeed;
  WriteImageBytes(f, &seed, scrambled.data(), scrambled.size());
  std::fclose(f);

  // One device object for all inputs, as the writer keeps one for all its
  // attempts, each ended by Disconnect: a fresh one would set up its 16 MB
  // I/Q ring every time, under the sanitizer most of an input's time.
  static DspLink link;
  link.SetAccessCode("0123456789");
  const int r = WriteImage(&link, image.c_str(), protocol);
  link.Disconnect();
  board.Stop();
  // At this clock speed the 5 s transfer bound is a few real milliseconds: on
  // a loaded host a transfer can run out, which the writer logs and goes on
  // from, leaving a reply unread that the board then counts against it.
  std::string log;
  if (std::FILE* l = std::fopen("log.txt", "rb")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, l)) > 0;) log.append(chunk, got);
    std::fclose(l);
  }
  ::unlink("log.txt");
  const bool transferRanOut = log.find("DoBulkOut error") != std::string::npos;

  // A failure names its check and shows the writer's log and the board's
  // complaints, so that a run on a loaded machine can be read afterwards.
  const std::vector<std::string> boardErrors = board.Errors();
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "zt_fuzz_image_writing: %s (attempt ended %d)\n--- log.txt ---\n%s--- board ---\n", why, r,
                 log.c_str());
    for (const std::string& e : boardErrors) std::fprintf(stderr, "%s\n", e.c_str());
    std::abort();
  };
  if (r != kAttemptSuccess && r != kAttemptFailure && r != kAttemptCompareError) fail("no attempt result");
  std::vector<Segment> segments;
  std::vector<bool> named;
  const bool wellFormed = Parse(plain, plainSize, &segments, &named);
  // The board's own flash (it is stopped), not a copy of it for every input.
  board.WithBoard([&](const decsim::DecoderBoard& b) {
    if (!OnlyNamedSectorsChanged(b.Flash(), named)) fail("written outside the image");
    if (r == kAttemptSuccess && wellFormed && b.Flash() != FlashAfter(segments))
      fail("success for flash that does not hold the image");
  });
  if (r == kAttemptSuccess) {
    if (!wellFormed) fail("success for an image it may not write");
    if (!transferRanOut && !boardErrors.empty()) fail("success after a step a correct writer never takes");
    bool anyBlock = false;
    for (const Segment& s : segments) anyBlock = anyBlock || s.length > 0;
    // Only the first opening changes a read-back. A transfer that ran out
    // (the silent reply above, or a loaded host) may have ended that link
    // before its read-back, and the segment was then read back over a fresh
    // one: its success says nothing of the changed block.
    if (!transferRanOut && config.faults.compareErrorAttempts > 0 && anyBlock) fail("a changed read-back went unseen");
  }
  return 0;
}
