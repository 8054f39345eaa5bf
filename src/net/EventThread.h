// The event thread: the one thread that owns the sockets, the connections with their queues, the
// observer and the windows. Other threads (the handlers' workers) never touch those: they post
// what the event thread is to do, and it runs it at its next turn, in the order posted.
//
// Until a transport names its thread (SetEventThread), every thread counts as the event thread and
// posting runs at once: tests that call handlers directly keep one thread.
#pragma once

#include <functional>

namespace tallimo::net {

// The calling thread is the event thread; wake is called (from any thread) when something is
// posted, so that the loop runs a turn.
void SetEventThread(std::function<void()> wake);
// No event thread any more (the transport goes); what is still posted is dropped.
void ClearEventThread();
bool OnEventThread();
// REQUIRES (checked with assert): called on the event thread.
void AssertEventThread();

// Runs fn on the event thread: at once when called there, else at its next turn.
void PostToEventThread(std::function<void()> fn);
// Runs fn on the event thread and returns once it has run; from another thread it waits with the
// handler lock given up (core/HandlerLock.h).
void RunOnEventThread(const std::function<void()>& fn);
// Runs what was posted, in order (the transport calls it at every turn). Returns the number run.
// REQUIRES: called on the event thread.
int RunPosted();

}  // namespace tallimo::net
