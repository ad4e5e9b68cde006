// "tarvix store import" and "tarvix store export": moving a copy's document into PostgreSQL
// and back.
#pragma once

#include <string>

// Whether the first two arguments are "store import" or "store export".
bool isStoreCommand(int argc, char** argv);

// Runs the command and returns the process's exit status. DATABASE_URL names the database.
//   store import [--replace] [FILE]  FILE (data/store.json) into the database
//   store export [--replace] [FILE]  the database into FILE (data/store.json)
// Without --replace, an import into a database that holds records and an export over an
// existing file are refused, so that neither overwrites anything by accident.
int runStoreCommand(int argc, char** argv, const std::string& databaseURL);
