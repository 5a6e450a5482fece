// Exceptions of the class library that the control panel's units raise
// beside the shared ones (shared/Exception.h).
#pragma once

#include "shared/Exception.h"

// An operation the object does not allow (a write on a read-only stream, a
// control of the wrong kind).
class EInvalidOperation : public Exception {
public:
    using Exception::Exception;
};

// A value outside its range.
class ERangeError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened: "Cannot open file "<name>". <reason>".
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// A read from a file failed.
class EReadError : public Exception {
public:
    using Exception::Exception;
};

// The inflater refused its input; the message is zlib's own text.
class EZDecompressionError : public Exception {
public:
    using Exception::Exception;
};
