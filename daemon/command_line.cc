// The command line. Until the switches exist every setting keeps its default.
#include "daemon/velmorand.h"

bool ApplyCommandLine(int /*argc*/, char** /*argv*/) { return true; }
