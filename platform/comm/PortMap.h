// The port map: which serial ports this machine has and the "COM<n>" number of
// each, in place of the system's serial-port registry list.
//
// Discovered ports: every tty in /sys/class/tty with a real device behind it
// (a `device` link); ttyS<k> only when its UART type is known (type not 0).
// The number of a port depends only on its device name, so it is the same on
// every run and never shared by two names:
//   ttyS<k>    COM<k + 1>        (COM1 to COM1000, k < 1000)
//   ttyUSB<k>  COM<k + 1001>     (COM1001 to COM2000)
//   ttyACM<k>  COM<k + 2001>     (COM2001 to COM3000)
//   ttyAMA<k>  COM<k + 3001>, ttySAC<k> COM<k + 4001>, ttymxc<k> COM<k + 5001>,
//   ttyTHS<k>  COM<k + 6001>, ttyXRUSB<k> COM<k + 7001>, rfcomm<k> COM<k + 8001>
//   any other <prefix><k> (k < 1000, or no digits as k = 0):
//              COM<10001 + 1000 * (FNV-1a hash of prefix mod 9000) + k>
// Two other prefixes that hash alike cannot both be listed: the later one in
// sysfs order is left out.
//
// Then the entries of the environment variable ZT9300_COMPORTS, in the order
// given: "COM<n>=<path>" entries separated by ";" (test rigs put
// pseudo-terminals on the list this way). An entry wins over a discovered port
// of the same number, and a later entry over an earlier one. Entries that do
// not parse, or whose number has more than 8 digits (a COM port's device path
// holds at most 15 characters), are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::comm {

struct SerialPortEntry {
  std::string valueName;  // "/dev/ttyUSB0"
  std::string data;       // "COM1001"
};

// Discovered ports in sysfs order, then the ZT9300_COMPORTS entries.
// `folderOpened`, when given, tells whether the sysfs tty folder could be
// opened at all (missing, not a folder, or refused: false). Such a folder
// gives no discovered port, like a folder with none.
std::vector<SerialPortEntry> ListSerialPorts(bool* folderOpened = nullptr);

// The device path of "COM<portNumber>", if the map has it.
std::optional<std::string> SerialPortPath(int portNumber);

// The number the rule above gives a tty name ("ttyUSB0" gives 1001), or none
// for a name that is not of the form <letters><digits> or whose index is
// beyond its range.
std::optional<int> PortNumberForTtyName(const std::string& name);

// The same lists for another sysfs tty folder and environment text (tests).
std::vector<SerialPortEntry> ListSerialPortsIn(const std::string& sysClassTty, const char* comPortsEnv,
                                               bool* folderOpened = nullptr);

// Test rigs only: the port map reads `sysClassTty` in place of /sys/class/tty
// (empty: the system's folder again). In a build without test hooks the call
// is accepted and ignored.
void SetSysClassTtyFolder(const std::string& sysClassTty);

}  // namespace platform::comm
