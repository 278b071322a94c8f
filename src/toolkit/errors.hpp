#pragma once
// The project's failure types. Every failure derives from qzbp::Error; the
// kinds below are used where a specific kind of failure is named.
//
// A user interrupt is deliberately NOT an std::exception: failure guards catch
// std::exception, so an interrupt always passes through them.
#include <stdexcept>
#include <string>

namespace qzbp {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message = "") : std::runtime_error(message) {}
    // The failure's kind as shown in failure reports ("ValueError", ...).
    virtual const char* kind() const noexcept { return "Error"; }
};

#define QZBP_ERROR_KIND(Name)                                        \
    class Name : public Error {                                      \
    public:                                                          \
        using Error::Error;                                          \
        const char* kind() const noexcept override { return #Name; } \
    }

QZBP_ERROR_KIND(ValueError);       // a value of the right type but a wrong content
QZBP_ERROR_KIND(TypeError);        // a value of the wrong kind
QZBP_ERROR_KIND(KeyError);         // a missing name or key
QZBP_ERROR_KIND(IndexError);       // an index out of range
QZBP_ERROR_KIND(RangeError);       // a number outside the range of its field
QZBP_ERROR_KIND(OverflowError);    // a number too large for its width
QZBP_ERROR_KIND(TimeoutError);     // a deadline passed
QZBP_ERROR_KIND(FileError);        // the file system refused
QZBP_ERROR_KIND(DecodeError);      // bytes that are not valid in their encoding
QZBP_ERROR_KIND(NotImplemented);   // an operation a base class leaves open
QZBP_ERROR_KIND(ConnectionError);  // a stream or peer failed
QZBP_ERROR_KIND(FrameSizeError);   // a frame larger than the peer takes: a local mistake, never retried

#undef QZBP_ERROR_KIND

// Thrown by check_interrupt() after Ctrl-C. Never derives from std::exception.
struct Interrupted {};

// Installs the SIGINT handler (it only sets a flag). Idempotent.
void install_interrupt_handler();

// True once Ctrl-C was pressed (or request_interrupt() was called).
bool interrupt_requested() noexcept;

// How many interrupts came so far (each Ctrl-C counts), so that a wait can
// tell a new interrupt from one that is already pending.
int interrupt_count() noexcept;

// Sets the flag as the signal handler does (tests use it).
void request_interrupt() noexcept;

// Clears the flag (tests only).
void clear_interrupt() noexcept;

// Throws Interrupted when an interrupt is pending. Every wait calls this at
// least every 100 ms.
void check_interrupt();

}  // namespace qzbp
