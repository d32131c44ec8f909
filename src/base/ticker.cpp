// Implementation lands with the monitor loop.
#include "base/ticker.h"
