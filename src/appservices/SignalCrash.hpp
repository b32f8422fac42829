#pragma once
// SignalCrash: turns a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGTRAP, SIGFPE) into a
// crash report and a lifecycle line while the process is already broken, then hands the signal
// to its default action so the process still ends with it.
//
// prepare() sets up everything the handler needs (paths, the identity text, buffers; it also
// calls backtrace once, since the first call may allocate); installHandlers() registers an
// alternate stack and the handler. The handler and writeCrash() are async-signal-safe: only
// time, open, lseek, read, write, close, strlen-like loops, backtrace, backtrace_symbols_fd,
// signal and raise, on prepared memory; no allocation and no lock.
//
// Exactly one crash is written per process: the handler and the uncaught-exception hook claim
// it through claim(); whoever comes second writes nothing.
#include <atomic>
#include <ctime>
#include <string>

namespace SignalCrash {

// Called once by CrashReports::install(), before installHandlers(). Main thread.
void prepare(const std::string& crashesDir, const std::string& lifecyclePath, const std::string& identity);
// Registers a 65,536-byte alternate stack and the handler for the six signals. Main thread.
void installHandlers();

// The signal handler: claims the crash, writes it when the claim succeeded, then restores the
// default action and raises the signal again.
void handle(int sig);

// True for the first caller in the process (the crash is theirs to write), false afterwards.
// Async-signal-safe; any thread.
bool claim();

// The handler's writing step for sig at epoch (seconds since 1970): the report file
// "crash-<epoch>-<slug>.txt" in the crash folder and one lifecycle line. Does not claim.
// Async-signal-safe once prepare() has run; does nothing before.
void writeCrash(int sig, std::time_t epoch);

// Tests only: forgets the claim so that another crash can be written.
void resetClaimForTesting();

}  // namespace SignalCrash
