// Clang's thread-safety annotations: which lock guards a field, which locks a function needs,
// in which order locks are taken. clang -Wthread-safety checks them at compile time (./test.sh
// builds the engine so); other compilers see nothing.
#pragma once

#if defined(__clang__)
#define LX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define LX_CAPABILITY(name) LX_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define LX_SCOPED_CAPABILITY LX_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define LX_GUARDED_BY(lock) LX_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define LX_PT_GUARDED_BY(lock) LX_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken only after (under) / before the ones named.
#define LX_ACQUIRED_AFTER(...) LX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define LX_ACQUIRED_BEFORE(...) LX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// A function called only with the locks held / not held.
#define LX_REQUIRES(...) LX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LX_EXCLUDES(...) LX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes / lets go of the lock.
#define LX_ACQUIRE(...) LX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LX_RELEASE(...) LX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LX_TRY_ACQUIRE(...) LX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function the analysis leaves out; say why beside it.
#define LX_NO_THREAD_SAFETY_ANALYSIS LX_THREAD_ANNOTATION(no_thread_safety_analysis)
