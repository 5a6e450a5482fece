// The PnP manager's requests as a function driver sees them, for a card
// that is plugged, ejected, pulled, rebalanced, vetoed or fails to start;
// the resources that START_DEVICE carries; configuration space through the
// device stack; the driver's unload after its last device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/io.h"
#include "kernel/keboot.h"
#include "kernel/obref.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "simcard/card.h"
#include "testmachine/kernel.h"

namespace {

struct Toy {
    static inline std::vector<std::string> log;
    static inline NTSTATUS add_status = STATUS_SUCCESS;
    static inline NTSTATUS start_status = STATUS_SUCCESS;
    static inline NTSTATUS query_remove_status = STATUS_SUCCESS;
    static inline bool keep_control_device = false;
    static inline ULONG memory_start = 0, memory_length = 0, vector = 0, level = 0, raw_vector = 0;
    static inline UCHAR config[16] = {};
    static inline int unloads = 0;

    struct Ext {
        PDEVICE_OBJECT lower;
    };

    static void reset() {
        log.clear();
        add_status = start_status = query_remove_status = STATUS_SUCCESS;
        keep_control_device = false;
        unloads = 0;
    }

    static NTSTATUS Down(PDEVICE_OBJECT lower, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    }
    static NTSTATUS Complete(PIRP irp, NTSTATUS st) {
        irp->IoStatus.Status = st;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return st;
    }

    static NTSTATUS ReadConfig(PDEVICE_OBJECT lower) {
        return kernel::io::send_irp(lower, IRP_MJ_PNP, IRP_MN_READ_CONFIG, [](IO_STACK_LOCATION& sl) {
            sl.Parameters.ReadWriteConfig = {PCI_WHICHSPACE_CONFIG, config, 0, sizeof config};
        });
    }

    static NTSTATUS Pnp(PDEVICE_OBJECT fdo, PIRP irp) {
        auto* ext = static_cast<Ext*>(fdo->DeviceExtension);
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        switch (sl->MinorFunction) {
            case IRP_MN_START_DEVICE: {
                log.push_back("START");
                auto* t = sl->Parameters.StartDevice.AllocatedResourcesTranslated;
                auto* r = sl->Parameters.StartDevice.AllocatedResources;
                for (ULONG i = 0; i < t->List[0].PartialResourceList.Count; ++i) {
                    auto* d = CmPartialDescriptor(t, i);
                    if (d->Type == CmResourceTypeMemory) {
                        memory_start = d->u.Memory.Start.u.LowPart;
                        memory_length = d->u.Memory.Length;
                    } else if (d->Type == CmResourceTypeInterrupt) {
                        vector = d->u.Interrupt.Vector;
                        level = d->u.Interrupt.Level;
                        raw_vector = CmPartialDescriptor(r, i)->u.Interrupt.Vector;
                    }
                }
                ReadConfig(ext->lower);
                return Complete(irp, start_status);
            }
            case IRP_MN_QUERY_REMOVE_DEVICE:
                log.push_back("QUERY_REMOVE");
                if (!NT_SUCCESS(query_remove_status)) return Complete(irp, query_remove_status);
                return Down(ext->lower, irp);
            case IRP_MN_REMOVE_DEVICE: {
                log.push_back("REMOVE");
                const NTSTATUS st = Down(ext->lower, irp);
                IoDetachDevice(ext->lower);
                IoDeleteDevice(fdo);
                return st;
            }
            default: {
                static const char* const names[] = {"", "", "", "CANCEL_REMOVE", "STOP", "QUERY_STOP", "CANCEL_STOP"};
                if (sl->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
                    log.push_back("SURPRISE");
                else if (sl->MinorFunction < 7)
                    log.push_back(names[sl->MinorFunction]);
                irp->IoStatus.Status = STATUS_SUCCESS;
                return Down(ext->lower, irp);
            }
        }
    }

    static NTSTATUS AddDevice(PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) {
        if (!NT_SUCCESS(add_status)) return add_status;
        PDEVICE_OBJECT fdo;
        NTSTATUS st = IoCreateDevice(d, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
        if (!NT_SUCCESS(st)) return st;
        static_cast<Ext*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
        fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        if (keep_control_device) {
            UNICODE_STRING n{};
            PDEVICE_OBJECT control;
            IoCreateDevice(d, 0, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, &control);
        }
        return STATUS_SUCCESS;
    }

    static void Unload(PDRIVER_OBJECT) { ++unloads; }

    static NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING) {
        d->DriverExtension->AddDevice = AddDevice;
        d->MajorFunction[IRP_MJ_PNP] = Pnp;
        d->DriverUnload = Unload;
        return STATUS_SUCCESS;
    }
};

using Log = std::vector<std::string>;

class PnpSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Toy::reset();
        kernel::pnp::register_driver({u"toy", Toy::Entry, {u"pci\\ven_1591&dev_4780"}});
    }
    void TearDown() override { EXPECT_EQ(kernel_.shutdown().leak_report, ""); }
    PDEVICE_OBJECT pdo(unsigned n) {
        for (const auto& s : kernel::pci::slots())
            if (s.slot == n) return s.pdo;
        return nullptr;
    }
    kernel::pnp::DeviceState state(unsigned n) { return kernel::pnp::device(pdo(n)).state; }
    std::shared_ptr<simcard::Card> plug(unsigned n, uint16_t device = 0x4780) {
        auto c = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(device));
        EXPECT_EQ(kernel::pci::plug(n, c), STATUS_SUCCESS);
        return c;
    }

    testmachine::Kernel kernel_;
};

TEST_F(PnpSequenceTest, EjectSurpriseRebalanceAndVetoSendTheirRequests) {
    plug(2);
    EXPECT_EQ(Toy::log, (Log{"START"}));
    EXPECT_EQ(state(2), kernel::pnp::DeviceState::started);
    EXPECT_EQ(Toy::memory_start, kernel::pci::kBarWindowBase + 2 * kernel::pci::kSlotWindow);
    EXPECT_EQ(Toy::memory_length, 0x10000u);
    EXPECT_EQ(Toy::raw_vector, kernel::pci::kFirstLine + 2);
    EXPECT_EQ(Toy::vector, kernel::pci::kVectorBase + kernel::pci::kFirstLine + 2);
    EXPECT_EQ(Toy::level, kernel::kDeviceIrql);
    EXPECT_EQ(Toy::config[2] | Toy::config[3] << 8, 0x4780);  // through the stack to the bus

    EXPECT_EQ(kernel::pnp::rebalance(pdo(2)), STATUS_SUCCESS);
    EXPECT_EQ(Toy::log, (Log{"START", "QUERY_STOP", "STOP", "START"}));

    Toy::query_remove_status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(kernel::pci::unplug(2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(state(2), kernel::pnp::DeviceState::started);
    Toy::query_remove_status = STATUS_SUCCESS;
    Toy::log.clear();
    EXPECT_EQ(kernel::pci::unplug(2), STATUS_SUCCESS);
    EXPECT_EQ(Toy::log, (Log{"QUERY_REMOVE", "REMOVE"}));
    EXPECT_EQ(kernel::io::find_driver(u"toy"), nullptr);
    EXPECT_EQ(Toy::unloads, 1);

    plug(2);
    Toy::log.clear();
    EXPECT_EQ(kernel::pci::surprise_unplug(2), STATUS_SUCCESS);
    EXPECT_EQ(Toy::log, (Log{"SURPRISE", "REMOVE"}));
    EXPECT_EQ(Toy::unloads, 2);
}

TEST_F(PnpSequenceTest, AFailedStartIsRemovedAtOnce) {
    Toy::start_status = STATUS_DEVICE_CONFIGURATION_ERROR;
    Toy::log.clear();
    plug(0);
    // As on Windows: REMOVE_DEVICE follows the failed start; the node stays
    // on the bus without a function driver, which unloads.
    EXPECT_EQ(Toy::log.back(), "REMOVE");
    const auto node = kernel::pnp::device(pdo(0));
    EXPECT_EQ(node.state, kernel::pnp::DeviceState::start_failed);
    EXPECT_EQ(node.status, STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(IoGetAttachedDevice(pdo(0)), pdo(0));
    EXPECT_EQ(kernel::io::find_driver(u"toy"), nullptr);
    EXPECT_EQ(kernel::pnp::rebalance(pdo(0)), STATUS_INVALID_DEVICE_STATE);
    Toy::log.clear();
    EXPECT_EQ(kernel::pci::unplug(0), STATUS_SUCCESS);
    EXPECT_TRUE(Toy::log.empty());  // its driver's stack went already
}

TEST_F(PnpSequenceTest, TheDriverStaysForItsOtherCardsAndForDevicesItKept) {
    Toy::add_status = STATUS_INSUFFICIENT_RESOURCES;
    plug(0);
    EXPECT_EQ(state(0), kernel::pnp::DeviceState::add_failed);
    EXPECT_EQ(kernel::io::find_driver(u"toy"), nullptr);  // no node holds it
    Toy::add_status = STATUS_SUCCESS;
    plug(1);
    plug(5, 0x4980);  // no driver is registered for it
    EXPECT_EQ(state(5), kernel::pnp::DeviceState::no_driver);
    Toy::keep_control_device = true;
    plug(2);
    ASSERT_EQ(kernel::pci::unplug(1), STATUS_SUCCESS);
    EXPECT_NE(kernel::io::find_driver(u"toy"), nullptr);
    ASSERT_EQ(kernel::pci::unplug(2), STATUS_SUCCESS);
    // Its control device keeps the driver loaded.
    EXPECT_NE(kernel::io::find_driver(u"toy"), nullptr);
    EXPECT_EQ(kernel::pnp::leftover_drivers(), std::vector<std::u16string>{u"toy"});
    PDRIVER_OBJECT d = kernel::io::find_driver(u"toy");
    IoDeleteDevice(d->DeviceObject);
    kernel::io::unload_driver(u"toy");
}

}  // namespace
