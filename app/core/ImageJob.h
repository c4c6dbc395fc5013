// The command line's --image job: a disk copied to an image file on another
// disk, resumable from its rescue map.
#pragma once

#include "Headless.h"

namespace quorvik {

// A Headless exit code; the result line on the environment's out, every
// complaint on its err.
int runImageJob(Headless::Environment& env, const QString& disk, const QString& imageFile, const QString& mapFile, bool unmount);

} // namespace quorvik
