#pragma once

// Lock claims that clang checks at compile time (-Wthread-safety): which mutex guards a member,
// which a function needs held or must not hold, and which it takes or gives back. Other compilers
// see nothing, so the claims cost nothing at run time.

#if defined(__clang__)
#define BRIO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define BRIO_THREAD_ATTRIBUTE(x)
#endif

/// A type whose objects are locks.
#define CAPABILITY(name) BRIO_THREAD_ATTRIBUTE(capability(name))
/// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY BRIO_THREAD_ATTRIBUTE(scoped_lockable)

/// The member is read and written only with the lock held.
#define GUARDED_BY(lock) BRIO_THREAD_ATTRIBUTE(guarded_by(lock))

/// The caller holds the locks.
#define REQUIRES(...) BRIO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
/// The caller does not hold the locks, since the function takes them.
#define EXCLUDES(...) BRIO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

/// The function takes the locks (its own object when none is named) and returns holding them.
#define ACQUIRE(...) BRIO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
/// The function gives back the locks (its own object when none is named).
#define RELEASE(...) BRIO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
/// The function holds the locks when it returns the first argument, which the locks follow.
#define TRY_ACQUIRE(...) BRIO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
