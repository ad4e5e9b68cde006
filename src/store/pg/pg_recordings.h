// The schedule of recordings in the recordings table of the shared database, with each running
// recording's lease (its holder and until when), so that one process records each.
#pragma once

#include <memory>
#include <string>

#include "store/recording_book.h"

class PGDatabase;

// The schedule on the database's pooled connections (already migrated by openPGDatabase).
std::shared_ptr<RecordingBook> newRecordingBookPG(std::shared_ptr<PGDatabase> db);
// The same on two connections of its own to the database at `url` (a process of its own, in
// tests).
std::shared_ptr<RecordingBook> newRecordingBookPG(std::string url);
