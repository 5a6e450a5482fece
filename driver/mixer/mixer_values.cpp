// The pairs' mixer values are not built yet: there is nothing to save.
#include "mixer/mixer.h"

void SaveMixerValues(FUNCTION_BLOCK*) {}
