#pragma once
// The start-up migrations: every step runs at every start and is safe to repeat (it creates only
// what is missing, looks at the table before it changes it, or touches only rows that need it).

namespace vornelith::db {

class Database;

// Every migration step after the base schema, in order. Throws the database Error of the step
// that failed.
void run_migrations(const Database& db);

// Gives every guest agent without a conversation id one. Never fails.
void backfill_guest_cli_session_ids(const Database& db);

}  // namespace vornelith::db
