// Reentrant locks named by LockHandles (positive 32-bit integers, 0 meaning
// none) in a process-wide registry. Locks are never destroyed during the run,
// so a handle read once stays usable for the rest of the process.
#pragma once

#include <cstdint>

namespace qs {

using LockHandle = int32_t;

// Makes a new reentrant lock and registers it; returns its handle. Handles
// count up from 1 and are never reused; only after 2^31 - 1 locks in one run
// would it return 0 (no lock).
LockHandle CreateLock();

// Waits for the lock and takes it; the holder may enter again. Does nothing
// for a handle that is not registered.
void EnterLock(LockHandle h);

// Releases one entry of the lock; the caller must hold it. Does nothing for
// an unregistered handle.
void LeaveLock(LockHandle h);

}  // namespace qs
