// Progress spinner: a thread that draws "/", "-", "\", "|" on standard output
// every 0.2 s until stopped, where standard output is a terminal.
#pragma once
#include <memory>
#include <atomic>
#include <thread>

class spinnerThread {
public:
    spinnerThread();
    ~spinnerThread();  // stops and joins: the process never ends with a spinner drawing
    spinnerThread(const spinnerThread&) = delete;
    spinnerThread& operator=(const spinnerThread&) = delete;

    // Starts the spin loop on a new thread; draws nothing (and starts no
    // thread) when standard output is no terminal. Throws Failure when
    // started twice.
    void start();
    // Sets the stop flag and returns at once.
    void stop();

private:
    void spin();
    std::atomic<bool> _stopevent{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

// The run's spinner: every start draws on a new thread, every stop ends that
// thread and waits for it, so no glyph follows the result word and any step
// may start it again.
class Spinner {
public:
    void start();
    void stop();

private:
    std::unique_ptr<spinnerThread> thread_;
};
