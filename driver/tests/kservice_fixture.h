// A fresh machine for the driver's service layer: virtual clock, in-memory
// registry, and at the end no pool allocation of the driver's tags, no
// contiguous memory, locked page or view left.
#pragma once

#include <gtest/gtest.h>

#include "kernel/ex.h"
#include "kernel/keboot.h"
#include "kernel/mm.h"
#include "kservice/pooltags.h"
#include "machine/registry.h"
#include "kernel/pool_control.h"
#include "kernel/mm_control.h"

class KServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::boot();
        machine::registry::set_current(machine::registry::Store::open_memory());
    }
    void TearDown() override {
        for (ULONG tag : kDriverPoolTags)
            EXPECT_EQ(kernel::pool::live_count(tag), 0u) << "pool tag " << kernel::pool::tag_name(tag);
        EXPECT_EQ(kernel::mm::shutdown(), "");
        machine::registry::set_current(nullptr);
        const kernel::ShutdownReport r = kernel::shutdown();
        EXPECT_FALSE(r.crash) << (r.crash ? r.crash->text() : "");
        EXPECT_EQ(r.leak_report, "");
    }
};
