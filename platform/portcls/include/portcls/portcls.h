// The port class as adapter drivers include it.
#pragma once

#include "portcls/adapter.h"
#include "portcls/ks.h"
#include "portcls/ports.h"
#include "portcls/resource_list.h"
#include "portcls/subdevice.h"
#include "portcls/unknown.h"
