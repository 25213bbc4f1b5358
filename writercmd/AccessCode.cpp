// Where the flash-write access code comes from. It is read here, handed to
// the device object and used only in the "$FSO" command; no message names it.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "Writer.h"

namespace {

bool IsTenDigits(const std::string& s) {
  if (s.size() != 10) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string ProgramFolder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

}  // namespace

// The setting from one source; `where` names the source in the error line.
static AccessCodeSetting Checked(const std::string& text, const char* where) {
  AccessCodeSetting setting;
  std::string code = Trimmed(text);
  if (!IsTenDigits(code)) {
    setting.error = std::string("E:flash access code in ") + where + " is not ten digits\n";
    return setting;
  }
  setting.ok = true;
  setting.code = code;
  return setting;
}

AccessCodeSetting LoadAccessCodeFrom(const char* environmentValue, const std::string& folder) {
  if (environmentValue && *environmentValue) return Checked(environmentValue, "ZT9300K_FLASH_CODE");
  std::ifstream file(folder + "/flashcode");
  std::string line;
  if (!file || !std::getline(file, line)) {
    AccessCodeSetting missing;
    missing.error = "E:no flash access code: set ZT9300K_FLASH_CODE or put it in the file flashcode beside the writer\n";
    return missing;
  }
  return Checked(line, "the file flashcode");
}

AccessCodeSetting LoadAccessCode() {
  return LoadAccessCodeFrom(std::getenv("ZT9300K_FLASH_CODE"), ProgramFolder());
}
