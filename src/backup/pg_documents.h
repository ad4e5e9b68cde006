// The site documents of a host with DATABASE_URL: records, viewing positions and settings
// documents in PostgreSQL, read out as (and replaced from) the files of a JSON-store copy.
#pragma once

#include <memory>

#include "backup/backup.h"

class PGDatabase;

std::unique_ptr<SiteDocuments> pgSiteDocuments(std::shared_ptr<PGDatabase> db);
