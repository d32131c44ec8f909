// Judging the status table and scheduling the alerts: the health rules, one tick's pass, and
// the summary the service gives the service manager.
#pragma once

#include "monitor/check.h"
#include "monitor/pass.h"
#include "monitor/report.h"
