// A fresh machine for the driver's service layer: virtual clock, in-memory
// registry, and at the end no pool allocation of the driver's tags, no
// contiguous memory, locked page or view left.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "kernel/ex.h"
#include "kernel/keboot.h"
#include "kernel/mm.h"
#include "kservice/pooltags.h"
#include "machine/registry.h"
#include "kernel/pool_control.h"
#include "kernel/mm_control.h"
#include "testmachine/kernel.h"

class KServiceTest : public ::testing::Test {
protected:
    void SetUp() override { kernel_.emplace(); }
    void TearDown() override {
        for (ULONG tag : kDriverPoolTags)
            EXPECT_EQ(kernel::pool::live_count(tag), 0u) << "pool tag " << kernel::pool::tag_name(tag);
        EXPECT_EQ(kernel::mm::shutdown(), "");
        const kernel::ShutdownReport r = kernel_->shutdown();
        EXPECT_FALSE(r.crash) << (r.crash ? r.crash->text() : "");
        EXPECT_EQ(r.leak_report, "");
    }

    std::optional<testmachine::Kernel> kernel_;
};
