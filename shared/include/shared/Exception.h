// The exception classes of the user-mode programs (the runtime library's).
#pragma once

#include "rtl/Exception.h"
