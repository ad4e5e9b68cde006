// The job queue of background encodes in the encode_jobs table, shared by every process of a
// site: a worker takes the oldest waiting job with SELECT ... FOR UPDATE SKIP LOCKED, so that two
// never take the same one, and holds it under a lease the database's clock times.
#pragma once

#include <memory>
#include <string>

#include "store/encode_queue.h"

// The queue in the database at `url` (its migrations applied by openPGDatabase). Keeps one
// connection of its own, opened again when it breaks.
std::shared_ptr<EncodeQueue> newEncodeQueuePG(std::string url);
