#pragma once
// The process-wide "the program is ending" flag. A door sets it on its first
// exit signal or when its window closes; long waits (HTTP transfers, engine
// requests) check it and give up, so that shutdown does not wait on them.
namespace base {

// Marks the program as ending. Safe from any thread; never cleared.
void request_stop();

// True once request_stop() was called.
bool stop_requested();

}  // namespace base
