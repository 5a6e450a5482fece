// Subdevice registration on an adapter device, its log, and the drop of
// what is still registered when the device is removed.
#include "adapter_fixture.h"
#include "base/text.h"
#include "portcls/pc_control.h"

namespace {

using pctest::Counted;

NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }
NTSTATUS NoAdd(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING path) { return PcInitializeAdapterDriver(d, path, NoAdd); }

TEST(Subdevices, RegistrationIsCheckedLoggedAndDroppedAtRemoval) {
    kernel::boot();
    pc::clear_subdevice_log();
    ASSERT_EQ(kernel::io::load_driver(u"adapter", Entry), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = kernel::io::find_driver(u"adapter");
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoReportDetectedDevice(driver, InterfaceTypeUndefined, 0, 0, nullptr, nullptr, FALSE, &pdo),
              STATUS_SUCCESS);
    EXPECT_EQ(PcAddAdapterDevice(driver, pdo, NoStart, 2, 100), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcAddAdapterDevice(driver, pdo, NoStart, 2, 920), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo);
    ASSERT_NE(fdo, pdo);
    PDEVICE_OBJECT found = nullptr;
    ASSERT_EQ(PcGetPhysicalDeviceObject(fdo, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, pdo);

    Counted<IUnknown> wave, midi, extra;
    const std::u16string longName(64, u'x');
    struct Case {
        PDEVICE_OBJECT device;
        const char16_t* name;
        IUnknown* object;
        NTSTATUS status;
    };
    const Case cases[] = {
        {fdo, u"Wave0", &wave, STATUS_SUCCESS},
        {fdo, u"Wave0", &extra, STATUS_OBJECT_NAME_COLLISION},
        {fdo, u"", &extra, STATUS_INVALID_PARAMETER},
        {fdo, longName.c_str(), &extra, STATUS_INVALID_PARAMETER},
        {pdo, u"Midi0", &extra, STATUS_INVALID_PARAMETER},  // not an adapter device
        {fdo, u"Midi0", &midi, STATUS_SUCCESS},
        {fdo, u"Midi1", &extra, STATUS_INSUFFICIENT_RESOURCES},  // two at most
    };
    for (const Case& c : cases)
        EXPECT_EQ(PcRegisterSubdevice(c.device, c.name, c.object), c.status) << base::to_utf8(c.name);
    EXPECT_EQ(wave.refs, 2);
    EXPECT_EQ(extra.refs, 1);
    EXPECT_EQ(pc::registered_subdevices(fdo), (std::vector<std::u16string>{u"Wave0", u"Midi0"}));
    const auto log = pc::subdevice_log();
    ASSERT_EQ(log.size(), std::size(cases));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].status, cases[i].status) << i;
        EXPECT_EQ(log[i].action, pc::SubdeviceAction::registered);
    }
    EXPECT_EQ(log[0].device_instance, kernel::io::device_instance(pdo));

    EXPECT_EQ(pc::unregister_subdevice(fdo, &wave), STATUS_SUCCESS);
    EXPECT_EQ(pc::unregister_subdevice(fdo, &wave), STATUS_NOT_FOUND);
    EXPECT_EQ(wave.refs, 1);
    EXPECT_EQ(PcRegisterSubdevice(fdo, u"Midi1", &extra), STATUS_SUCCESS);  // the slot is free again

    pctest::send_pnp(fdo, IRP_MN_REMOVE_DEVICE);  // (the detected device below it answers for itself)
    EXPECT_EQ(midi.refs, 1);
    EXPECT_EQ(extra.refs, 1);
    const auto after = pc::subdevice_log();
    ASSERT_EQ(after.size(), std::size(cases) + 4);
    EXPECT_EQ(after[std::size(cases)].action, pc::SubdeviceAction::unregistered);
    EXPECT_EQ(after[std::size(cases) + 2].action, pc::SubdeviceAction::dropped_at_remove);
    EXPECT_EQ(after[std::size(cases) + 2].name, u"Midi1");  // it took the first free slot
    EXPECT_EQ(after[std::size(cases) + 3].name, u"Midi0");
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);
    IoDeleteDevice(pdo);
    kernel::io::shutdown();
    EXPECT_EQ(kernel::shutdown().leak_report, "");
}

}  // namespace
