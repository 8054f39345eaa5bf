// One request's SQL work in one explicit transaction, run again when it meets the change of
// another transaction to the same rows (another server on the same database, or another
// program): the transaction is rolled back and the work runs anew, a bounded number of times,
// after a short random pause.
#pragma once

#include <functional>

#include "db/SqlConnection.h"

namespace tallimo::db {

// True for the failures that a new run of the whole transaction can get past: an update
// conflict with a concurrent transaction, a deadlock, a lock conflict.
bool IsUpdateConflict(const ESqlError& e);
// True when a row was refused because a primary key or unique constraint holds its key already.
bool IsDuplicateKey(const ESqlError& e);

// A transaction in wait mode that waited for another one's lock fails with an update conflict
// when that one commits; the other (a server with more requests queued) soon locks the row
// again, so a run gets the row only when it comes between two of the other's transactions.
// Many short runs, not a few long pauses.
struct TRetryPolicy {
  int attempts = 40;     // runs in all, the first included
  int pauseMs = 1;       // before run n + 1: a random pause of 0 .. min(pauseMs × n, maxPauseMs) ms
  int maxPauseMs = 16;
};

// Starts a transaction of `isolation` on c, runs work and commits. When work or the commit fails
// with an update conflict, rolls back, pauses and runs work again, at most policy.attempts times
// in all; the conflict of the last run passes on. Any other failure rolls back and passes on at
// once. Work may run several times: whatever it does outside the transaction (reply lines, a
// DBF record) must not be repeated by a later run.
// REQUIRES: no transaction active on c.
void RunTransaction(TSqlConnection& c, TIsolation isolation, const std::function<void()>& work,
                    const TRetryPolicy& policy = {});

}  // namespace tallimo::db
