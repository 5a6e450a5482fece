// The exception classes of the user-mode programs: the message is the
// user-visible text (what() gives it in UTF-8).
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::wstring& message);
    const std::wstring& Message() const { return message_; }

private:
    std::wstring message_;
};

// A text that is not a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A floating-point value that has no integer (NaN, infinity, out of range).
class EInvalidOp : public Exception {
public:
    using Exception::Exception;
};

// An integer division by zero.
class EDivByZero : public Exception {
public:
    using Exception::Exception;
};

// The silent abort: ends an operation without a message of its own; its
// text is the platform's standard one, "Operation aborted".
class EAbort : public Exception {
public:
    EAbort();
};
