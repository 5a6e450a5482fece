// The tests' way to run as a client of simhost.
#pragma once

#include <gtest/gtest.h>

#include "iotest_support.h"
#include "base/build_paths.h"

namespace iotest {

// Runs f(simhost, root) as a simhost client of a fresh machine serving the
// test driver's module; simhost must stop cleanly afterwards.
template <class F>
void with_simhost(const std::string& name, F&& f) {
    auto root = make_root(name, base::build_path("IOTEST_MODULE"));
    {
        SimhostProcess host(root);
        ASSERT_TRUE(host.ok()) << "simhost did not start";
        use_remote_machine(root);
        f(host, root);
        use_remote_machine({});
        EXPECT_TRUE(host.running()) << "simhost ended";
        EXPECT_EQ(host.stop(), 0) << "simhost did not stop cleanly";
    }
    remove_root(root);
}

}  // namespace iotest
