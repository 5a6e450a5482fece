// The driver's side of a card for tests whose sources use the Win32
// headers: the periodic timer's hold count and a channel pair's open flag.
#pragma once

// The result of the card's start; 0 without such a card.
long CardStartResult(long cardNumber);
// The card's timer hold count; -1 without such a card.
long CardTimerHold(long cardNumber);
// Marks the card's first output pair open (or closed) as an open stream
// would; false without such a card or pair.
bool SetCardPairOpen(long cardNumber, bool open);
