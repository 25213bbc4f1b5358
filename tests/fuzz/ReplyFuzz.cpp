// Fuzzes the handling of the board's replies: the real command members run
// against a stand-in transport that hands out the input as reply bytes
// (however short or long the input, whatever the bytes), so every echo test,
// sum test, hexadecimal reading, board code and reply rendering sees them.
#include <cstdint>
#include <cstring>
#include <string>

#include "Clock.h"
#include "DspLink.h"
#include "DspReply.h"
#include "FuzzCheck.h"

namespace {
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
std::size_t g_logged = 0;
}  // namespace

namespace platform {
void Sleep(std::uint32_t) {}
}  // namespace platform

DspLink::DspLink() = default;
DspLink::~DspLink() = default;
void DspLink::SetAccessCode(const std::string& code) {
  std::memset(m_cAccessCode, 0, sizeof m_cAccessCode);
  std::memcpy(m_cAccessCode, code.data(), code.size() < 10 ? code.size() : 10);
}
std::int32_t DspLink::Send(const void* payload, std::int32_t len) {
  FuzzCheck(len > 0 && len <= kLargestPayload, "a command sent with no payload or more than the largest");
  std::memcpy(caDataBuf, payload, static_cast<std::size_t>(len));
  return len;
}
std::int32_t DspLink::Rcv(void* buffer, std::int32_t len) {
  std::size_t n = g_size < static_cast<std::size_t>(len) ? g_size : static_cast<std::size_t>(len);
  if (n) std::memcpy(buffer, g_data, n);
  g_data += n;
  g_size -= n;
  return len;
}
void DspLink::Log(const char* message) { g_logged += std::strlen(message); }
void DspLink::Log(const std::string& message) { Log(message.c_str()); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_size = size;
  DspLink link;
  link.SetAccessCode("0123456789");
  std::uint8_t block[128];
  std::memset(block, 0x3C, sizeof block);
  std::int32_t address = 0;
  link.EraseSector(29);
  link.GetAdr(&address);
  std::string code = link.OpenDsp();
  FuzzCheck(code.size() <= 2 && code.find('\0') == std::string::npos, "a board code longer than two or with a zero byte");
  link.EnableFlashWrite();
  link.ReadFlash(block);
  link.SetAdr(0x20000);
  link.WriteFlashBin(block);
  link.WriteFlashHex(block);
  std::string text = DspLink::RenderReply(data, static_cast<std::int32_t>(size < 512 ? size : 512));
  for (char c : text) {
    FuzzCheck(c >= 0x21 && c <= 0x7E, "a rendered reply with a character that is not printable");
  }
  return 0;
}
