#include "utils/spinner.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "utils/console.h"
#include "utils/failure.h"

namespace {

const char* const GLYPHS[] = {"/", "-", "\\", "|"};
constexpr auto GLYPH_PERIOD = std::chrono::milliseconds(200);
// Short naps so that stopping (and the join in the destructor) is quick.
constexpr auto NAP = std::chrono::milliseconds(20);

}  // namespace

spinnerThread::spinnerThread() = default;

spinnerThread::~spinnerThread() {
    _stopevent = true;
    if (thread_.joinable()) thread_.join();
}

void spinnerThread::start() {
    if (started_.exchange(true)) throw Failure("threads can only be started once");
    // Glyphs and the backspaces between them are for a terminal's eyes: a
    // file or the journal would keep every one of them.
    if (!stdoutIsTerminal()) return;
    // The interrupt must reach the main thread, whose blocking calls it breaks;
    // the new thread inherits a mask that keeps SIGINT away from it.
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    try {
        thread_ = std::thread(&spinnerThread::spin, this);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void spinnerThread::stop() { _stopevent = true; }

void spinnerThread::spin() {
    for (size_t next = 0; !_stopevent; next = (next + 1) % 4) {
        // A glyph drawn after stop() returned would land behind the caller's result word.
        printRawUnless(_stopevent, std::string("\b") + GLYPHS[next]);
        for (auto slept = std::chrono::milliseconds(0); slept < GLYPH_PERIOD && !_stopevent; slept += NAP) {
            std::this_thread::sleep_for(NAP);
        }
    }
}

void Spinner::start() {
    stop();
    thread_ = std::make_unique<spinnerThread>();
    thread_->start();
}

void Spinner::stop() {
    if (!thread_) return;
    thread_->stop();
    thread_.reset();
}
