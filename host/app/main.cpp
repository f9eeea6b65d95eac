#include <malloc.h>

#include "app/run.h"

int main(int argc, char** argv) {
  // Clipboard images pass through buffers of tens of MB. glibc raises its mmap
  // threshold after freeing one such buffer, so the next ones would come from
  // the heap and stay resident after intake; a fixed threshold keeps every
  // large buffer mapped and hands it back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return quillory::run(argc, argv);
}
