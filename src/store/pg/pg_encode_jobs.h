// The job queue of background encodes in the encode_jobs table, shared by every process of a
// site: a worker takes the oldest waiting job with SELECT ... FOR UPDATE SKIP LOCKED, so that two
// never take the same one, and holds it under a lease the database's clock times.
#pragma once

#include <memory>
#include <string>

#include "store/encode_queue.h"

class PGDatabase;

// The queue on the database's pooled connections (its migrations applied by openPGDatabase).
std::shared_ptr<EncodeQueue> newEncodeQueuePG(std::shared_ptr<PGDatabase> db);
// The same on two connections of its own to the database at `url` (a process of its own, in
// tests).
std::shared_ptr<EncodeQueue> newEncodeQueuePG(std::string url);
