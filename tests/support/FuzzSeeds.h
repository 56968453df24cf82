// Seed inputs for the fuzz targets, made by the project's own writers and encoders, so that
// fuzzing starts from inputs every check accepts and mutates from there.
#pragma once

#include <vector>

#include "shared/foundation/Bytes.h"

// Defined by each fuzz target: its valid inputs. Written into the target's corpus folder (the
// first folder on its command line) before fuzzing starts.
std::vector<olvani::Bytes> olvaniFuzzSeeds();
