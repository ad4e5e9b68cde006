// The schedule of recordings in the recordings table of the shared database, with each running
// recording's lease (its holder and until when), so that one process records each.
#pragma once

#include <memory>
#include <string>

#include "store/recording_book.h"

// Connects to the database at `url` (already migrated by openPGDatabase) on first use, and again
// after a broken connection.
std::shared_ptr<RecordingBook> newRecordingBookPG(std::string url);
