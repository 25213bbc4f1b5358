// ZT9300KWriterCmd: rewrites the receiver's digital decoder board over USB
// from the two image files on its command line (the image for PCB type 0,
// then the one for PCB type 1). The outcome is told only by the message lines
// on the console and in log.txt; the exit code is 1 only for a wrong
// argument count.
#include <csignal>

#include "Writer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  // A console reader that goes away must not end a write half way: the log
  // is the channel that counts.
  std::signal(SIGPIPE, SIG_IGN);
  RunWriter(argv[1], argv[2]);
  return 0;
}
