#include "utils/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex consoleMutex;
std::string* captured = nullptr;  // under consoleMutex: where writes go while a capture lives

// A failed write (closed or broken output) is dropped: printing must never
// become the reason a run stops.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // A full non-blocking output is awaited for up to 100 ms; whatever poll returns, the
            // next write decides.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

void writeOut(const std::string& text) {
    if (stdoutIsTerminal()) return writeAll(STDOUT_FILENO, text.data(), text.size());
    const std::string plain = withoutBackspaces(text);
    writeAll(STDOUT_FILENO, plain.data(), plain.size());
}

// Called with consoleMutex held. Captured text is kept as written: it reaches
// standard output, or not, through emit later.
void emit(const std::string& text) {
    if (captured) captured->append(text);
    else writeOut(text);
}

}  // namespace

// Asked at every write, not once: what standard output is may change under
// a run (a test redirects it), and a write is rare enough for one more call.
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string withoutBackspaces(const std::string& text) {
    std::string plain;
    plain.reserve(text.size());
    for (char c : text)
        if (c != '\b') plain += c;
    return plain;
}

void printRaw(const std::string& text) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    emit(text);
}

void printRawUnless(const std::atomic<bool>& stop, const std::string& text) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    if (!stop) emit(text);
}

// The line feed is joined on first, so both go out under one lock.
void print(const std::string& text) { printRaw(text + "\n"); }

ConsoleCapture::ConsoleCapture() {
    std::lock_guard<std::mutex> lock(consoleMutex);
    outer_ = captured;
    captured = &text_;
}

ConsoleCapture::~ConsoleCapture() {
    std::lock_guard<std::mutex> lock(consoleMutex);
    captured = outer_;
}

std::string ConsoleCapture::text() const {
    std::lock_guard<std::mutex> lock(consoleMutex);
    return text_;
}
