/*
 * Runs one unit of SQL work in a single transaction and runs it again after update conflicts,
 * deadlocks or lock conflicts. RunTransaction starts, runs and commits. Any failure rolls back;
 * only a conflict with runs left leads to a random pause, taken with the handler lock released,
 * before the next run.
 */
#include "db/SqlTransaction.h"

#include <ibase.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <random>
#include <thread>

#include "core/HandlerLock.h"

namespace tallimo::db {

bool IsUpdateConflict(const ESqlError& e) {
  return e.HasCode(isc_update_conflict) || e.HasCode(isc_deadlock) || e.HasCode(isc_lock_conflict);
}

bool IsDuplicateKey(const ESqlError& e) {
  return e.HasCode(isc_unique_key_violation) || e.HasCode(isc_no_dup);
}

void RunTransaction(TSqlConnection& c, TIsolation isolation, const std::function<void()>& work,
                    const TRetryPolicy& policy) {
  assert(!c.InTransaction());
  // One generator per thread, seeded once, so threads draw different pauses without sharing state.
  thread_local std::minstd_rand random(std::random_device{}());
  for (int run = 1;; ++run) {
    try {
      c.StartTransaction(isolation);
      work();
      c.Commit();
      return;
    } catch (const ESqlError& e) {
      c.Rollback();
      // A conflict on the last allowed run, such as run 40 of 40, is rethrown after the rollback.
      if (!IsUpdateConflict(e) || run >= policy.attempts) throw;
    } catch (...) {
      c.Rollback();
      throw;
    }
    // Two servers that met on a row pause for different times, so that their next runs part.
    std::uniform_int_distribution<int> pause(0, std::max(0, std::min(policy.maxPauseMs, policy.pauseMs * run)));
    // The bound grows with the run: with pauseMs 1 and run 3 the pause is 0..3 ms, capped at
    // maxPauseMs; a draw of 0 skips the sleep.
    if (const int ms = pause(random); ms > 0) {
      core::TWithoutHandlerLock unlocked;  // the other handlers go on meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
}

}  // namespace tallimo::db
