/*
 * Hands the command line to ViewerEntry, which ends the process itself.
 */
#include "viewer/app/ViewerEntry.h"

int main(int argc, char** argv) {
  return olvani::ViewerEntry::main(argc, argv);
}
