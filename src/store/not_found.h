// The error every store gives for a missing record; callers test the code, not the text.
#pragma once

#include "common/result.h"

Error errNotFound();
inline bool isNotFound(const Error& e) { return e.code == ErrorCode::NotFound; }
