// What the driver raises, raised for a test: a change notification of the
// card with the given card number (the machine runs in this process).
#pragma once

#include <cstdint>

// false when the card has no instance.
bool RaiseCardNotification(int cardNumber, uint32_t code, uint32_t value);
// Returns once the I/O manager delivered every notification queued so far.
void WaitNotificationsDelivered();
