/*
 * Wraps Clang's thread-safety attributes in macros. Classes, fields and methods use them to state
 * which mutex guards what, and which calls take or release it.
 */
#pragma once

// Clang's thread-safety analysis; the macros are empty under GCC so the
// annotations document the locking contract without costing anything.
#if defined(__clang__)
#define VARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Outside Clang every macro below expands to nothing, so annotated code compiles unchanged.
#define VARNEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VARNEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VARNEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VARNEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VARNEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VARNEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VARNEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// Marks a function that must be called with the named capability already held, as
// CondVar::waitUntil is.
#define REQUIRES(...) VARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VARNEL_THREAD_ANNOTATION(lock_returned(x))
#define EXCLUDES(...) VARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)
