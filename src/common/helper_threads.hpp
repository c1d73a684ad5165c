#pragma once
// Threads kept for the work one call splits across cores (a worktree's files examined, a diff in
// runs): a thread started and ended for every call costs more than a small tree's whole scan (its
// stack mapped, then unmapped with every core told to forget it). The kept threads are parked
// between calls.
//
// A thread under a walled step's rules (sandbox/landlock) never hands work to them, as they are
// not under those rules: there the work runs on threads started for the call, which the kernel
// puts under the same rules, or, for a walled thread kept for later work under the same rules, on
// threads kept for it alone, which it started (and so are under its rules).

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <string>

namespace vornelith::helper_threads {

// Calls work(i) once for every i in [0, count) on up to `threads` threads at once and returns when
// all calls have returned. The calling thread makes the call for 0 first, then takes whatever
// has not been taken; with no thread to be had it makes every call itself. Rethrows the first
// exception a call threw.
void run(size_t count, size_t threads, const std::function<void(size_t)>& work);

// `job` on a kept thread (a fresh one under walls); the future ends with it, holding its
// exception. Without a thread to be had, the job runs before this returns.
std::future<void> start(std::function<void()> job);

// `job` on a thread of its own at a lower priority than the caller's (its nice value 10 higher, at
// most 19), which the programs it starts inherit: work nobody waits for (the store's maintenance,
// the start-up's check of every session's objects) leaves the cores to the steps someone waits
// for. An unprivileged thread cannot raise its priority again, so the caller's stays as it was;
// the work it hands on (run, start) goes to threads started for it, at its priority, never to the
// kept ones, which would keep that priority for good. Waits for it and rethrows what it threw.
void run_in_background(const std::function<void()>& job);
// Whether the calling thread does such work (run_in_background's, or what it handed on).
bool in_background();

// The calling thread is under a walled step's rules from now on (it never leaves them).
void mark_walled();
bool walled();
// The same, saying whose walls they are (a session's short id), once they hold: the threads this
// one starts for its work (which the kernel puts under the same rules) carry the mark too. Empty
// for a thread under no walls, or under walls never named.
void mark_walled_for(std::string whose);
const std::string& walled_for();
// The calling walled thread, kept for later work under the same rules, hands its work (and its
// helpers theirs) to threads kept for it from now on, started from under its rules when first
// needed, until end_helpers_under_walls, when they end. Nothing on a thread not walled.
void keep_helpers_under_walls();
void end_helpers_under_walls();
// What every program a walled thread starts (run_process and its kin) gets in its environment over
// whatever its caller named, set by the walls' owner once they hold (a sandboxed session's own copy
// of the user's git configuration, as its agent reads it); the threads it starts carry it too.
void mark_walled_program_env(std::map<std::string, std::string> env);
const std::map<std::string, std::string>& walled_program_env();

}  // namespace vornelith::helper_threads
