// ZT9300KWriterCmd: rewrites the receiver's digital decoder board over USB
// from the two image files on its command line (the image for PCB type 0,
// then the one for PCB type 1). The outcome is told only by the message lines
// on the console and in log.txt; the exit code is 1 only for a wrong
// argument count.
#include "Writer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  RunWriter(argv[1], argv[2]);
  return 0;
}
