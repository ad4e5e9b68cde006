// The one folder where request-time temporary files live. The server names its own folder
// (data/tmp) and empties it at start, so files of a killed process never outlive it.
#pragma once

#include <string>

#include "common/result.h"

// Creates the folder when missing, removes everything in it, and makes it the folder of
// temporaryDirectory(). Fails when it cannot be created or emptied.
[[nodiscard]] Status useTemporaryDirectory(const std::string& dir);

// The folder set by useTemporaryDirectory(), else $TMPDIR, else /tmp.
std::string temporaryDirectory();
