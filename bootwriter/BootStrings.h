// The boot-mode writer's string table: its message boxes and most of its status
// texts. Log-only lines and block address texts are written where they are used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bootstr {

enum : int {
  ChangeBitRate = 65200,
  PrepareFirmware = 65201,
  ChangedBitRate115k = 65203,
  IncompletePreparingFirmware = 65204,
  WriteTimeOut = 65205,
  WriteError = 65206,
  WritingComplete = 65207,
  IllegalOperation = 65208,
  NotFoundBootFile = 65217,
  NotFoundFirmwareFile = 65218,
  IllegalSFormatLength = 65219,
  IllegalSFormatNotHex = 65220,
  IllegalSFormatAddress = 65221,
  NotFoundFirmwareFileName = 65222,
  AdjustingBitRate = 65223,
  AdjustBitRateError = 65224,
  WaitingErase = 65225,
  EraseTimeOut = 65226,
  EraseError = 65227,
  PrepareBootProgram = 65228,
  TransmitBootProgram = 65229,
  TransmitBootProgramTimeOut = 65230,
  IncompleteTransmittingBootProgram = 65231,
};

// The text of an entry; empty for an id the table does not hold.
std::string_view Text(int id);

// The entry's text with its %s and %d replaced by `args` in order (each already
// text); "%%" gives one "%". Missing arguments leave their place empty.
std::string Format(int id, const std::vector<std::string>& args);

}  // namespace bootstr
