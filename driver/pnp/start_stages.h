// Steps of a card's start and stop that other components of the driver
// run: the hardware start and stop, the interrupt routine and the test
// interrupt, the periodic timer, the ASIO engine and device protocol, the
// Windows subdevices, the core-interface requests. The component that
// provides a step installs its routine in g_StartStages when the driver
// starts (before the first card).
//
// A step that no component provides is not faked: a start that needs it
// records START_UNSUPPORTED (or the failing status of its step) in the
// card's "State" and the card is not started. Steps that only undo or tidy
// (hardware stop, timer hold, status lights, the SPI claims) have nothing
// to do without their component.
#pragma once

#include "pnp/driver_global.h"

enum STATUS_LIGHTS { LIGHTS_STARTING = 0, LIGHTS_RUNNING = 1 };

struct CARD_START_STAGES {
    // Periodic timer: the card's hold count and the timer's DPC work.
    void (*HoldTimer)(CARD_CONTEXT* context);
    void (*ReleaseTimer)(CARD_CONTEXT* context);
    PKDEFERRED_ROUTINE TimerDpc;
    void (*SetStatusLights)(CARD_CONTEXT* context, STATUS_LIGHTS lights);
    // The hardware start: a start-up code (1 started, -38 invalid FPGA).
    LONG (*StartCard)(CARD_CONTEXT* context);
    // The MIDI hardware-present bit as the start read it.
    BOOLEAN (*MidiHardwarePresent)(CARD_CONTEXT* context);
    // ASIO: the engine list (first card) and the card's registration (1 registered).
    NTSTATUS (*CreateAsioEngineList)();
    void (*DeleteAsioEngineList)();
    LONG (*RegisterCardAsio)(CARD_CONTEXT* context);
    void (*UnregisterCardAsio)(CARD_CONTEXT* context);
    // The ASIO device protocol (the ASIO device's handler).
    DEVICE_HANDLER_ROUTINE AsioDispatch;
    // Interrupt routine (context: the card instance), the card's DPC, the
    // start's interrupt test (1, -26 or -37).
    PKSERVICE_ROUTINE Isr;
    PKDEFERRED_ROUTINE CardDpc;
    LONG (*TestInterrupt)(CARD_CONTEXT* context);
    // StopCard's first steps: TDM outputs off, the hardware stopped.
    void (*StopCardHardware)(CARD_CONTEXT* context);
    // The device-control requests of a core-interface handle.
    NTSTATUS (*CoreIfRequest)(CARD_CONTEXT* context, PIRP irp, PIO_STACK_LOCATION stack);
    // The SPI master's claim list (driver-wide).
    NTSTATUS (*CreateSpiClaims)();
    void (*FreeSpiClaims)();
};

extern CARD_START_STAGES g_StartStages;
