#include "console/console.h"

using namespace std::chrono_literals;

WingStatus wingStatus{{{
    {.Slot = 1, .State = "UNKNOWN", .Remaining = -1ns, .Current = -1ns},
    {.Slot = 2, .State = "UNKNOWN", .Remaining = -1ns, .Current = -1ns},
}}};

std::mutex wingStatusMutex;
