// A wake-up signal for a thread that sleeps in poll(): a self-pipe.
//
// A thread that waits for a datagram or for its next deadline must also notice at once when
// another thread has work for it earlier (a new retransmission) or wants it to stop. The waker
// is a non-blocking pipe: signalling writes one byte (never blocks; a full pipe is already
// signalled), waiting polls the read end beside the thread's own descriptor, and the woken thread
// drains it. The signal is level-triggered: one given before the thread starts waiting is not
// lost, it only makes the next wait return at once.
//
// Both ends are close-on-exec, so child processes never inherit them. Signalling is safe from
// any thread, also while holding a lock. Functions report failure as -1 with errno.
#pragma once

namespace platform {

struct Wakeup {
  int readFd = -1;
  int writeFd = -1;
};

// Opens the pipe. -1 with errno (nothing is left open).
int wakeupOpen(Wakeup* wakeup);
// Closes both ends and sets them to -1; a closed waker is ignored.
void wakeupClose(Wakeup* wakeup);
// Wakes the thread waiting on the waker (or makes its next wait return at once).
void wakeupSignal(const Wakeup& wakeup);
// Takes back every signal given so far.
void wakeupDrain(const Wakeup& wakeup);

// What waitReadableOrWoken saw (bits; 0 is a time-out).
constexpr int kWaitReadable = 1;  // fd has a datagram (or an error the next read reports)
constexpr int kWaitWoken = 2;     // the waker was signalled (it is not drained here)

// Waits until `fd` is readable (fd < 0: not watched), the waker is signalled, or timeoutMs has
// passed (timeoutMs < 0: no time-out). Answers a combination of the bits above, 0 on time-out,
// -1 with errno (EBADF when fd or the waker is not open). A signal that interrupts the wait
// answers 0 as if the time had run out: the caller works out its time-out afresh anyway.
int waitReadableOrWoken(int fd, const Wakeup& wakeup, int timeoutMs);

}  // namespace platform
