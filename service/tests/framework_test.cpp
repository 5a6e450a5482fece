// The service framework under the module: an exception that leaves a
// handler (the module's start-up passes on a failing key write) stops the
// service with the framework's report instead of ending the process.
#include <gtest/gtest.h>

#include <vector>

#include "rtl/Exception.h"
#include "win32/service.h"

namespace {

TEST(ServiceFramework, AnExceptionLeavingAHandlerStopsTheServiceWithItsMessage) {
    struct Case {
        const char* what;
        bool in_start;
    };
    for (const Case c : {Case{"execute", false}, Case{"start", true}}) {
        SCOPED_TRACE(c.what);
        win32::svc::TService s;
        s.Name = L"thrower";
        auto fail = [] { throw Exception(L"Cannot write \"State\"."); };
        if (c.in_start)
            s.OnStart = [&](win32::svc::TService*, bool&) { fail(); };
        else
            s.OnExecute = [&](win32::svc::TService*) { fail(); };
        std::vector<SERVICE_STATUS> seen;
        s.Run([&](const SERVICE_STATUS& st) { seen.push_back(st); });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().dwCurrentState, DWORD(SERVICE_STOPPED));
        EXPECT_EQ(seen.back().dwWin32ExitCode, ERROR_EXCEPTION_IN_SERVICE);
        EXPECT_EQ(s.ErrorMessage, L"Cannot write \"State\".");
        EXPECT_FALSE(s.Controller(SERVICE_CONTROL_STOP));  // the service is gone
    }
}

}  // namespace
