// Alert delivery: what an alert says, the alert and status records and their JSON form, the
// broker address made from the options and the lines about its connection, Home Assistant's
// discovery, and publishing them all.
#pragma once

#include "alert/broker_lines.h"
#include "alert/broker_url.h"
#include "alert/discovery.h"
#include "alert/json.h"
#include "alert/message.h"
#include "alert/publish.h"
#include "alert/publish_status.h"
#include "alert/status.h"
