/*
 * Maps the boot writer's message ids to their texts and fills a text's %s and %d places with
 * arguments already made into text. Text searches a fixed table; Format walks the chosen text
 * once, copying characters and taking one argument for each place, in order.
 */
#include "BootStrings.h"

#include <algorithm>
#include <array>
#include <utility>

namespace bootstr {
namespace {

// Pairs each id of the header's enumeration with its text. Ids the enumeration skips (65202, 65209
// to 65216) have no entry, so Text gives an empty view for them and Format gives an empty string.
constexpr std::array<std::pair<int, std::string_view>, 23> kTable{{
    {ChangeBitRate, "Change the BitRate"},
    {PrepareFirmware, "Prepare the Firmware"},
    {ChangedBitRate115k, "Changed the BitRate to 115kbps"},
    {IncompletePreparingFirmware, "Incomplete preparing the Firmware !!!"},
    {WriteTimeOut, "Write TIME OUT !!!"},
    {WriteError, "Write ERROR !!!"},
    {WritingComplete, "Writing complete. %s - %s"},
    {IllegalOperation, "ILLEGAL OPERATION !"},
    {NotFoundBootFile, "Not Found Boot File"},
    {NotFoundFirmwareFile, "Not Found Firmware File"},
    {IllegalSFormatLength, "Illegal S Format (length:%d) [%s]"},
    {IllegalSFormatNotHex, "Illegal S Format (not HEX char.) [%s]"},
    {IllegalSFormatAddress, "Illegal S Format (adrs %s) [%s]"},
    {NotFoundFirmwareFileName, "Not Found Firmware File [%s]"},
    {AdjustingBitRate, "Now Adjusting BitRate ...."},
    {AdjustBitRateError, "Adjust BitRate ERROR!!"},
    {WaitingErase, "Waiting erase..."},
    {EraseTimeOut, "Erase TIME OUT !!!"},
    {EraseError, "Erase ERROR !!!"},
    {PrepareBootProgram, "Prepare the boot program"},
    {TransmitBootProgram, "Transmit the boot program"},
    {TransmitBootProgramTimeOut, "Transmit the boot program TIME OUT !!!"},
    {IncompleteTransmittingBootProgram, "Incomplete transmitting the boot program !!!"},
}};

}  // namespace

std::string_view Text(int id) {
  // A linear search is enough for 23 entries.
  auto it = std::find_if(kTable.begin(), kTable.end(), [id](const auto& e) { return e.first == id; });
  return it == kTable.end() ? std::string_view{} : it->second;
}

std::string Format(int id, const std::vector<std::string>& args) {
  std::string_view fmt = Text(id);
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // A '%' that is the last character has nothing after it and is copied as it is.
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      char c = fmt[i + 1];
      // %s and %d are treated alike, and the argument goes in unchanged: "Illegal S Format
      // (length:%d) [%s]" with {"3", "S1AB"} gives "Illegal S Format (length:3) [S1AB]". The
      // counter moves on even past a missing argument, so the places after it keep their order.
      if (c == 's' || c == 'd') {
        if (next < args.size()) out += args[next];
        ++next;
        ++i;
        continue;
      }
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    // Any other letter after '%' is copied together with its '%'.
    out += fmt[i];
  }
  return out;
}

}  // namespace bootstr
