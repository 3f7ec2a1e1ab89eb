// Keyboard interrupts. SIGINT only raises a flag; the blocking operations
// (prompts, sleeps, polls, child processes) notice it and throw
// KeyboardInterrupt, so that unwinding and the session's close still run.
#pragma once

// Installs the SIGINT handler (without SA_RESTART so blocking calls return EINTR)
// and forgets any earlier interrupt: a run starts here.
void installInterruptHandler();
// A process that stays in the foreground (the watcher) takes SIGTERM, SIGHUP
// and SIGQUIT as it takes an interrupt.
void interruptOnTerminate();
bool interruptPending();
// Throws KeyboardInterrupt when an interrupt has arrived; only the first
// interrupt of the process raises, later ones are ignored.
void checkInterrupt();
// Sleeps, waking early to throw KeyboardInterrupt on an interrupt; through the
// clock table (utils/clock.h), so a unit test's fake clock takes the sleeps.
void interruptibleSleep(double seconds);
