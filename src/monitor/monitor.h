// Judging the status table and scheduling the alerts: the health rules, one tick's pass, and
// what the service reports about itself.
#pragma once

#include "monitor/check.h"
#include "monitor/pass.h"
#include "monitor/report.h"
