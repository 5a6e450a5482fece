// Plug and Play scenarios against the card model: every scenario ends with
// its cards gone, and then nothing of the driver may be left (driver
// object, devices, names, the "Devices" key, pool, mappings, interrupts).
#include <functional>

#include "core/card_context.h"
#include "asio/asio_engine.h"
#include "driver_machine.h"
#include "kservice/sync.h"
#include "pnp/card_internal.h"
#include "portcls/portcls.h"
#include "kernel/pool_control.h"
#include "kernel/interrupt_control.h"
#include "kernel/hal_control.h"

namespace {

// ExpectNothingLeft requires this key itself to be gone at the end, so it isn't enough for the
// driver to delete the values under it.
constexpr char16_t kDevicesKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\Devices";

bool KeyExists(const char16_t* path) { return testmachine::kreg::exists(path); }

// The result is empty when the value is absent, so comparing it with a number also fails for a
// missing value, while a stored zero would still count as present.
std::optional<ULONG> DevicesValue(const char16_t* name) { return testmachine::kreg::dword(kDevicesKey, name); }

// Compares whole names without regard to case, so a device and its symbolic link have to be asked
// for separately, each by its full path.
bool NameExists(std::u16string_view name) {
    for (const auto& n : kernel::io::names())
        if (base::upcase(n.name) == base::upcase(std::u16string(name))) return true;
    return false;
}

// Runs after the scenario while the machine is still up. The checks are all non-fatal, so one
// leftover doesn't hide the others in the report.
void ExpectNothingLeft() {
    EXPECT_EQ(kernel::io::find_driver(u"tavrinzx8"), nullptr) << "the driver is still loaded";
    // This is a substring search, unlike NameExists: it catches the ASIO names of any index and
    // their links, and also a test's own device whose name contains the driver's.
    for (const auto& n : kernel::io::names())
        EXPECT_EQ(base::upcase(n.name).find(u"TAVRINZX8"), std::u16string::npos) << base::to_utf8(n.name);
    EXPECT_FALSE(KeyExists(kDevicesKey));
    for (ULONG tag : kDriverPoolTags)
        EXPECT_EQ(kernel::pool::live_count(tag), 0u) << "pool tag " << kernel::pool::tag_name(tag);
    for (ULONG tag : {kernel::pool_tag("PcRl"), kernel::pool_tag("PcSd"), kernel::pool_tag("Intr")})
        EXPECT_EQ(kernel::pool::live_count(tag), 0u) << kernel::pool::tag_name(tag);
    EXPECT_TRUE(kernel::hal::mappings().empty());
    EXPECT_EQ(kernel::interrupts::connected_count(), 0u);
    // The count isn't filtered by driver, so a device that a scenario creates for itself must be
    // deleted before the scenario returns.
    EXPECT_EQ(kernel::io::counts().devices, 0u);
}

// IoGetAttachedDevice returns the top of the stack, and that is the PDO itself when nothing is
// attached. Instance may therefore be used only while the driver's device sits on the PDO, because
// PrivateHeader reads the driver's own extension.
PDEVICE_OBJECT Fdo(DriverMachine& m, unsigned slot) { return IoGetAttachedDevice(m.pdo(slot)); }
CARD_INSTANCE* Instance(DriverMachine& m, unsigned slot) { return PrivateHeader(Fdo(m, slot))->Instance; }

// A card the test started by hand (the PnP node stays "added").
void ExpectStarted(DriverMachine& m, unsigned slot, LONG cardId) {
    EXPECT_EQ(m.node(slot).state, kernel::pnp::DeviceState::added);
    CARD_INSTANCE* i = Instance(m, slot);
    // A fatal assertion leaves only this helper. The calling scenario goes on with its next
    // statement.
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->CardNumber, cardId);
    EXPECT_EQ(i->Context->StartResult, 1);
    EXPECT_EQ(m.state(slot).cardId, ULONG(cardId));
}

// A card with this pair starts successfully but connects no interrupt and makes no ASIO device, as
// FirmwareUpdateOnlyCard checks. It still has an instance, a context and a core interface, which
// is all that the stop, veto and handle scenarios need.
constexpr uint16_t kFwOnlyDevice = 0x4982;  // with revision 2: a revision the table does not know
constexpr int kFwOnlyRevision = 0x02;

// run receives the machine and a vector owned by the test body. Cards pushed into the vector stay
// referenced until the body ends, after the shutdown check.
struct Scenario {
    const char* name;
    std::function<void(DriverMachine&, std::vector<std::shared_ptr<simcard::Card>>&)> run;
};

// Test listings show the scenario's name, not its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    {"AStartedCardIsRemoved",
     [](DriverMachine& m, auto& cards) {
         cards.push_back(m.plug(0, 0x4780));
         const CardState s = m.state(0);
         // The start runs whole: the stack stays until the card goes, then
         // the driver unloads with its last card.
         EXPECT_EQ(m.node(0).state, kernel::pnp::DeviceState::started);
         // A top device other than the PDO proves that the driver attached its own. The opposite
         // comparison after the unplug proves that it detached again.
         EXPECT_NE(IoGetAttachedDevice(m.pdo(0)), m.pdo(0));
         EXPECT_NE(kernel::io::find_driver(u"tavrinzx8"), nullptr);
         EXPECT_TRUE(s.present);
         EXPECT_EQ(s.initMsg, MSG_START_OK);
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
         EXPECT_FALSE(m.state(0).present);
         EXPECT_EQ(IoGetAttachedDevice(m.pdo(0)), m.pdo(0));
         EXPECT_EQ(kernel::io::find_driver(u"tavrinzx8"), nullptr);
     }},
    {"StartAndRemove",
     [](DriverMachine& m, auto&) {
         m.plug_started(0, 0x4780);
         ExpectStarted(m, 0, 0);
         ASSERT_EQ(CreateAsioDevice(), STATUS_SUCCESS);  // as the ASIO step of the start makes it
         EXPECT_TRUE(NameExists(u"\\Device\\tavrinzx8Asio000"));
         EXPECT_TRUE(NameExists(u"\\DosDevices\\tavrinzx8Asio000"));
         EXPECT_EQ(DevicesValue(u"tavrinzx8Asio000"), 0xC216u);
         EXPECT_EQ(kernel::interrupts::connected_count(), 1u);
         // The interrupt routine runs and its DPC finishes before the card goes.
         CARD_CONTEXT* ctx = CardContextByNumber(0);
         ASSERT_NE(ctx, nullptr);
         // Read before the DMA starts, so that only DPCs that come after this point count towards
         // the two that the loop waits for.
         const LONG before = LoadWordAcquire(&ctx->DpcCount);
         ASSERT_TRUE(StartDma(ctx));
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         // Ends once two more DPCs are counted, for example at 2 when the count began at 0. The
         // ten-second limit makes a lost interrupt fail the check below instead of hanging the
         // test run.
         while (LoadWordAcquire(&ctx->DpcCount) < before + 2 && std::chrono::steady_clock::now() < end)
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
         EXPECT_GE(LoadWordAcquire(&ctx->DpcCount), before + 2);
         // The scenario never stops the DMA it started, so the removal has to cope with a running
         // card.
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
         EXPECT_FALSE(m.state(0).present);
         EXPECT_EQ(kernel::interrupts::connected_count(), 0u);
     }},
    {"SurpriseThenRemoveTearsDownOnce",
     [](DriverMachine& m, auto&) {
         m.plug_started(0, 0x4980);
         m.plug_started(1, 0x4780);
         ExpectStarted(m, 1, 1);
         ASSERT_EQ(CreateAsioDevice(), STATUS_SUCCESS);
         ASSERT_EQ(m.surprise(0), STATUS_SUCCESS);
         EXPECT_FALSE(m.state(0).present);
         // Each of the two started cards had its interrupt connected. One left means that the
         // surprise removal took down only the card in slot 0.
         EXPECT_EQ(kernel::interrupts::connected_count(), 1u);
         EXPECT_EQ(CardContextCount(), 1u);
         EXPECT_TRUE(NameExists(u"\\Device\\tavrinzx8Asio000"));  // the other card keeps it
         // The last card goes without a handle open, so nothing delays the teardown.
         // ExpectNothingLeft then checks that the ASIO device went with it.
         ASSERT_EQ(m.surprise(1), STATUS_SUCCESS);
     }},
    {"StopThenStart",
     [](DriverMachine& m, auto& cards) {
         cards.push_back(m.plug(0, kFwOnlyDevice, kFwOnlyRevision));
         // Taken before the rebalance, so that the search below proves that the same link is
         // enabled again and not merely some new one.
         const std::u16string link = m.interface_link(0);
         EXPECT_EQ(kernel::pnp::rebalance(m.pdo(0)), STATUS_SUCCESS);
         EXPECT_EQ(m.node(0).state, kernel::pnp::DeviceState::started);
         EXPECT_EQ(m.state(0).initMsg, MSG_INVALID_FPGA);
         EXPECT_EQ(CardInstanceCount(), 1u);
         // Starts as false, so a link that has vanished from the list fails the check just as a
         // disabled one does.
         bool enabled = false;
         for (const auto& i : kernel::io::interfaces(GUID_DEVINTERFACE_COREIF))
             if (i.symbolic_link == link) enabled = i.enabled;
         EXPECT_TRUE(enabled);
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
     }},
    {"QueryRemoveRefusedWhileInUse",
     [](DriverMachine& m, auto& cards) {
         cards.push_back(m.plug(0, kFwOnlyDevice, kFwOnlyRevision));
         // Set by hand to mark the card as busy without opening anything. It has to go back to
         // zero below, or the final unplug would be refused as well.
         Instance(m, 0)->Context->InUseCount = 1;
         EXPECT_EQ(m.unplug(0), STATUS_UNSUCCESSFUL);
         EXPECT_EQ(m.node(0).state, kernel::pnp::DeviceState::started);
         // A refused removal must not leave the card marked as about to go. The node stays started
         // and has to remain usable.
         EXPECT_EQ(Instance(m, 0)->PnpFlags & PNP_REMOVE_PENDING, 0u);
         // The same count also blocks the stop that a rebalance needs, not only the removal.
         EXPECT_EQ(kernel::pnp::rebalance(m.pdo(0)), STATUS_UNSUCCESSFUL);
         Instance(m, 0)->Context->InUseCount = 0;
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
     }},
    {"EjectIsVetoedWhileACoreInterfaceHandleIsOpen",
     [](DriverMachine& m, auto& cards) {
         cards.push_back(m.plug(0, kFwOnlyDevice, kFwOnlyRevision));
         // Preset to a failure, so an open that never writes its status can't pass the assertion.
         // That assertion must be fatal because the handle is dereferenced afterwards.
         NTSTATUS opened = STATUS_UNSUCCESSFUL;
         auto handle = m.open_coreif(0, &opened);
         ASSERT_EQ(opened, STATUS_SUCCESS);
         EXPECT_EQ(m.ioctl(*handle, 0xC211E004), STATUS_INVALID_DEVICE_REQUEST);  // no such request
         uint16_t version = 0;  // served without the mutex
         EXPECT_EQ(m.ioctl(*handle, 0xC211E000, nullptr, 0, &version, sizeof version), STATUS_SUCCESS);
         EXPECT_EQ(version, 1078);
         // An open handle gives a different status from a raised InUseCount, which makes unplug
         // return STATUS_UNSUCCESSFUL. The two refusals can thus be told apart.
         EXPECT_EQ(m.unplug(0), STATUS_DEVICE_BUSY);
         EXPECT_TRUE(m.state(0).present);
         handle.reset();
         // The unplug may be tried again only when the close has been worked off, since a handle
         // still open would veto it once more.
         kernel::io::wait_idle();
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
     }},
    {"SurpriseRemovalWithCoreInterfaceHandleOpen",
     [](DriverMachine& m, auto&) {
         m.plug_started(0, 0x4780);
         NTSTATUS opened = STATUS_UNSUCCESSFUL;
         auto handle = m.open_coreif(0, &opened);
         ASSERT_EQ(opened, STATUS_SUCCESS);
         // Succeeds with the handle open, where unplug would be vetoed: a surprise removal reports
         // a card that is already gone and can't be refused.
         ASSERT_EQ(m.surprise(0), STATUS_SUCCESS);
         // The card is gone, its stack waits for the handle: requests find no card.
         EXPECT_EQ(m.node(0).state, kernel::pnp::DeviceState::surprise_removed);
         // With the card present this same code gives STATUS_INVALID_DEVICE_REQUEST. The other
         // status here shows that the missing card is noticed before the code is looked at.
         EXPECT_EQ(m.ioctl(*handle, 0xC211E004), STATUS_INVALID_PARAMETER);
         EXPECT_EQ(m.ioctl(*handle, 0xC211E000), STATUS_INVALID_PARAMETER);  // an unlocked code likewise
         EXPECT_EQ(CardContextCount(), 0u);
         handle.reset();  // CLEANUP (saves nothing), CLOSE, then REMOVE_DEVICE
         kernel::io::wait_idle();
         // The driver's global is gone only after the last handle has closed, so this must come
         // after the wait for idle.
         EXPECT_EQ(g_DriverGlobal, nullptr);
         EXPECT_TRUE(kernel::pci::slots().empty());
     }},
    {"RemovalWithAsioHandleOpen",
     [](DriverMachine& m, auto&) {
         m.plug_started(0, 0x4780);
         ASSERT_EQ(CreateAsioDevice(), STATUS_SUCCESS);
         NTSTATUS opened = STATUS_UNSUCCESSFUL;
         auto handle = m.open_path(u"\\??\\tavrinzx8Asio000", &opened);
         ASSERT_EQ(opened, STATUS_SUCCESS);
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);  // the ASIO device is not the card's stack
         // The name disappears at the unplug although the handle is still open, so nobody can open
         // the device anew while the old handle lives on.
         EXPECT_FALSE(NameExists(u"\\Device\\tavrinzx8Asio000"));
         EXPECT_EQ(m.ioctl(*handle, 0xC2166003), STATUS_INVALID_DEVICE_REQUEST);
         EXPECT_NE(g_DriverGlobal, nullptr);  // the unload waits for the handle
         handle.reset();
         kernel::io::wait_idle();
         EXPECT_EQ(g_DriverGlobal, nullptr);
     }},
    {"FirmwareUpdateOnlyCard",
     [](DriverMachine& m, auto& cards) {
         cards.push_back(m.plug(0, kFwOnlyDevice, kFwOnlyRevision));
         const CardState s = m.state(0);
         EXPECT_EQ(m.node(0).state, kernel::pnp::DeviceState::started);
         // The start itself counts as a success: the node is started and initMajor is 0, and only
         // the message and initMinor tell that the card is limited.
         EXPECT_EQ(s.initMsg, MSG_INVALID_FPGA);
         EXPECT_EQ(s.initMinor, ULONG(START_INVALID_FPGA));
         EXPECT_EQ(s.initMajor, 0u);
         EXPECT_EQ(kernel::interrupts::connected_count(), 0u);
         EXPECT_FALSE(NameExists(u"\\Device\\tavrinzx8Asio000"));
         EXPECT_EQ(Instance(m, 0)->Context->NumMidiIn, 2u);
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
     }},
    {"NineCards",
     [](DriverMachine& m, auto& cards) {
         for (unsigned slot = 0; slot < 8; ++slot) m.plug_started(slot, 0x4780);
         // The numbers are checked in a second pass, once all eight cards are up, so a later start
         // that disturbs an earlier card shows too.
         for (unsigned slot = 0; slot < 8; ++slot) ExpectStarted(m, slot, LONG(slot));
         // Slot 8 goes through the PnP path, where the ninth card is already refused at AddDevice
         // and never gets as far as a start.
         cards.push_back(m.plug(8, 0x4780));
         const CardState s = m.state(8);
         EXPECT_EQ(m.node(8).state, kernel::pnp::DeviceState::add_failed);
         EXPECT_EQ(s.initMsg, MSG_ADD_MAX_CARDS);
         EXPECT_EQ(s.initStage, 1u);
         EXPECT_EQ(s.initMajor, ULONG(STATUS_UNSUCCESSFUL));
         // A removed card frees its number; the next card takes the lowest free one.
         ASSERT_EQ(m.unplug(3), STATUS_SUCCESS);
         ASSERT_EQ(m.unplug(8), STATUS_SUCCESS);
         m.plug_started(9, 0x4980);
         // Cards 0 to 2 and 4 to 7 still hold their numbers, so the card in slot 9 gets 3. The
         // slot number plays no part in the choice.
         ExpectStarted(m, 9, 3);
         for (unsigned slot : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 9u}) ASSERT_EQ(m.unplug(slot), STATUS_SUCCESS);
     }},
    {"NinthCardNumberIsNeverGivenOut",
     [](DriverMachine& m, auto&) {
         // Cards whose context cannot be built are not counted at AddDevice,
         // but each holds a card number while its start runs.
         for (unsigned n = 0; n < 9; ++n) {
             std::u16string key = std::u16string(kServiceKey) + u"\\parameters\\card" + base::to_u16(std::to_string(n));
             RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, key.data());
             // With this IntSource the context can't be built, so the starts below fail with
             // STATUS_NO_MEMORY. The value is written for card0 to card8, so a ninth number, if
             // one were given out, would meet it as well.
             ULONG bad = 5;
             RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), u"IntSource", REG_DWORD, &bad, sizeof bad);
         }
         // (Started by hand: on the PnP path each failed start is removed at once.)
         for (unsigned slot = 0; slot < 9; ++slot) {
             m.plug_started(slot, 0x4780);
             // Slots 0 to 7 get a number and then fail on the context. Slot 8 fails earlier, with
             // another status, because no number is left.
             EXPECT_EQ(m.last_start, slot < 8 ? STATUS_NO_MEMORY : STATUS_UNSUCCESSFUL);
         }
         for (unsigned slot = 0; slot < 8; ++slot) EXPECT_EQ(m.state(slot).initMsg, MSG_INIT_OS_FAILED);
         const CardState s = m.state(8);
         EXPECT_EQ(s.initMsg, MSG_CREATE_INSTANCE_FAILED);
         EXPECT_EQ(s.initMajor, ULONG(STATUS_UNSUCCESSFUL));
         // The eight failed starts keep their instances, and with them their numbers, until the
         // cards are unplugged. That is what leaves the ninth without one.
         EXPECT_EQ(CardInstanceCount(), 8u);
         for (unsigned slot = 0; slot < 9; ++slot) ASSERT_EQ(m.unplug(slot), STATUS_SUCCESS);
     }},
    {"AsioDeviceTakesTheNextFreeIndex",
     [](DriverMachine& m, auto&) {
         // Static, so that the entry lambda can store the device without a capture and the
         // scenario can still delete it at the end.
         static PDEVICE_OBJECT squatter;
         ASSERT_EQ(kernel::io::load_driver(u"squatter",
                                           [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
                                               UNICODE_STRING n;
                                               RtlInitUnicodeString(&n, u"\\Device\\tavrinzx8Asio000");
                                               return IoCreateDevice(d, 0, &n, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                                                     &squatter);
                                           }),
                   STATUS_SUCCESS);
         m.plug_started(0, 0x4780);
         ASSERT_EQ(CreateAsioDevice(), STATUS_SUCCESS);
         EXPECT_TRUE(NameExists(u"\\Device\\tavrinzx8Asio001"));
         EXPECT_EQ(DevicesValue(u"tavrinzx8Asio001"), 0xC216u);
         // The registry value follows the name that was really obtained, so the index taken by the
         // squatter must not be listed.
         EXPECT_FALSE(DevicesValue(u"tavrinzx8Asio000"));
         ASSERT_EQ(m.unplug(0), STATUS_SUCCESS);
         // The squatter's name contains the driver's name, so ExpectNothingLeft would report it
         // both as a name and as a device if it stayed.
         IoDeleteDevice(squatter);
     }},
};

class PnpScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(PnpScenario, LeavesNothingBehind) {
    const Scenario& sc = GetParam();
    DriverMachine m;
    std::vector<std::shared_ptr<simcard::Card>> cards;
    // A fatal assertion inside the scenario returns only from its lambda, so the checks below
    // still run and may report leftovers that merely follow from the early exit.
    sc.run(m, cards);
    ExpectNothingLeft();
    EXPECT_EQ(m.shutdown(), "");
}

// The names become part of the test names, so each must be unique and consist of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Scenarios, PnpScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// CheckPnpResources over resource lists that no bus of this machine makes.
TEST(CheckPnpResources, RefusesAnyOtherConfiguration) {
    struct Case {
        ULONG memories, interrupts, ports;
        NTSTATUS status;
    };
    // One or two memories, exactly one interrupt and no port pass the shape check.
    // STATUS_INVALID_ADDRESS thus means that the shape was accepted and the address lookup failed;
    // the other rows never get that far.
    const Case cases[] = {
        {1, 1, 0, STATUS_INVALID_ADDRESS},  // right shape; its memory is no device's
        {2, 1, 0, STATUS_INVALID_ADDRESS},
        {0, 1, 0, STATUS_DEVICE_CONFIGURATION_ERROR},
        {3, 1, 0, STATUS_DEVICE_CONFIGURATION_ERROR},
        {1, 2, 0, STATUS_DEVICE_CONFIGURATION_ERROR},
        {1, 0, 0, STATUS_DEVICE_CONFIGURATION_ERROR},
        {1, 1, 1, STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    testmachine::Kernel k;
    for (const Case& c : cases) {
        const ULONG n = c.memories + c.interrupts + c.ports;
        std::vector<UCHAR> bytes(CmResourceListSize(n));
        auto* l = reinterpret_cast<PCM_RESOURCE_LIST>(bytes.data());
        l->Count = 1;
        l->List[0].PartialResourceList.Count = n;
        for (ULONG i = 0; i < n; ++i) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR& d = *CmPartialDescriptor(l, i);
            // Memories come first, then interrupts, then ports. For {1, 1, 1} the entries 0, 1 and
            // 2 become one of each.
            d.Type = i < c.memories ? CmResourceTypeMemory
                                    : i < c.memories + c.interrupts ? CmResourceTypeInterrupt : CmResourceTypePort;
            d.u.Memory.Start.QuadPart = 0xE0000000;
            d.u.Memory.Length = 0x1000;
        }
        PRESOURCELIST list = nullptr;
        ASSERT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, l, l), STATUS_SUCCESS);
        CARD_INSTANCE instance{};
        EXPECT_EQ(CheckPnpResources(&instance, list), c.status) << c.memories << " " << c.interrupts << " " << c.ports;
        // Holds for the rows with the right shape too: a refused configuration must not leave a
        // memory range counted in the instance.
        EXPECT_EQ(instance.MemoryCount, 0u);
        // The reference from PcNewResourceList must be dropped in every round, or the list would
        // appear in the leak report at shutdown.
        list->Release();
    }
    EXPECT_EQ(k.shutdown().leak_report, "");
}

}  // namespace
