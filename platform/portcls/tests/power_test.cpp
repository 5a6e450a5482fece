// The adapter's power management: its registration and the device power
// requests that reach it.
#include "adapter_fixture.h"
#include "portcls/pc_control.h"

namespace {

using namespace pctest;

struct PowerManagement final : Counted<IAdapterPowerManagement> {
    NTSTATUS answer = STATUS_SUCCESS;  // of QueryPowerChangeState
    PowerManagement() { id = &IID_IAdapterPowerManagement; }
    void PowerChangeState(POWER_STATE state) override {
        power_sequence().push_back("change " + state_text(DevicePowerState, state));
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE state) override {
        power_sequence().push_back("ask " + state_text(DevicePowerState, state));
        return answer;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};

class PowerTest : public AdapterTest {
protected:
    NTSTATUS power(UCHAR minor, POWER_STATE_TYPE type, int state) {
        return send_irp(fdo, IRP_MJ_POWER, minor, [&](IO_STACK_LOCATION& sl) {
            sl.Parameters.Power.Type = type;
            if (type == DevicePowerState)
                sl.Parameters.Power.State.DeviceState = DEVICE_POWER_STATE(PowerDeviceD0 + state);
            else
                sl.Parameters.Power.State.SystemState = SYSTEM_POWER_STATE(PowerSystemWorking + state);
        });
    }
};

TEST_F(PowerTest, RegistrationKeepsTheInterfaceUntilRemoval) {
    PowerManagement first, second;
    Counted<IUnknown> plain;
    struct Case {
        PUNKNOWN object;
        bool adapter_device;
        NTSTATUS status;
    };
    const Case cases[] = {
        {&plain, true, STATUS_INVALID_PARAMETER},   // no IAdapterPowerManagement
        {&first, false, STATUS_INVALID_PARAMETER},  // not an adapter device
        {nullptr, true, STATUS_INVALID_PARAMETER},
        {&first, true, STATUS_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PcRegisterAdapterPowerManagement(c.object, c.adapter_device ? fdo : pdo), c.status);
    EXPECT_EQ(pc::adapter_power_management(fdo), &first);
    EXPECT_EQ(pc::adapter_power_management(pdo), nullptr);
    EXPECT_EQ(first.refs, 2);
    EXPECT_EQ(plain.refs, 1);

    ASSERT_EQ(PcRegisterAdapterPowerManagement(&second, fdo), STATUS_SUCCESS);
    EXPECT_EQ(pc::adapter_power_management(fdo), &second);
    EXPECT_EQ(first.refs, 1);
    EXPECT_EQ(second.refs, 2);
    remove();
    EXPECT_EQ(second.refs, 1);
}

TEST_F(PowerTest, DeviceRequestsReachTheAdapterInPowerOrder) {
    // Without a registered power management they only pass down.
    EXPECT_EQ(power(IRP_MN_SET_POWER, DevicePowerState, 3), STATUS_SUCCESS);
    EXPECT_EQ(power_sequence(), std::vector<std::string>{"set D3"});
    power_sequence().clear();

    PowerManagement pm;
    ASSERT_EQ(PcRegisterAdapterPowerManagement(&pm, fdo), STATUS_SUCCESS);
    struct Step {
        UCHAR minor;
        POWER_STATE_TYPE type;
        int state;
        NTSTATUS answer;  // the adapter's to a query
        NTSTATUS status;
        std::vector<std::string> seen;
    };
    const Step steps[] = {
        // Powering down reaches the adapter first, powering up once the device below is up.
        {IRP_MN_SET_POWER, DevicePowerState, 3, STATUS_SUCCESS, STATUS_SUCCESS, {"change D3", "set D3"}},
        {IRP_MN_SET_POWER, DevicePowerState, 0, STATUS_SUCCESS, STATUS_SUCCESS, {"set D0", "change D0"}},
        {IRP_MN_QUERY_POWER, DevicePowerState, 2, STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, {"ask D2"}},
        {IRP_MN_QUERY_POWER, DevicePowerState, 1, STATUS_SUCCESS, STATUS_SUCCESS, {"ask D1", "query D1"}},
        {IRP_MN_SET_POWER, SystemPowerState, 3, STATUS_SUCCESS, STATUS_SUCCESS, {"set S3"}},
        {IRP_MN_QUERY_POWER, SystemPowerState, 4, STATUS_DEVICE_BUSY, STATUS_SUCCESS, {"query S4"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.seen.front());
        power_sequence().clear();
        pm.answer = s.answer;
        EXPECT_EQ(power(s.minor, s.type, s.state), s.status);
        EXPECT_EQ(power_sequence(), s.seen);
    }
    EXPECT_EQ(pm.refs, 2);
    remove();
    EXPECT_EQ(pm.refs, 1);
}

}  // namespace
