// Progress spinner: a thread that draws "/", "-", "\", "|" on standard output
// every 0.2 s until stopped.
#pragma once
#include <atomic>
#include <thread>

class spinnerThread {
public:
    spinnerThread();
    ~spinnerThread();  // stops and joins: the process never ends with a spinner drawing
    spinnerThread(const spinnerThread&) = delete;
    spinnerThread& operator=(const spinnerThread&) = delete;

    // Starts the spin loop on a new thread. Throws Failure when started twice.
    void start();
    // Sets the stop flag and returns at once.
    void stop();

private:
    void spin();
    std::atomic<bool> _stopevent{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};
