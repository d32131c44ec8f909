// Handing an alert to the broker connection.
#pragma once

#include <string>
#include <system_error>

#include "alert/json.h"
#include "base/clock.h"
#include "mqtt/session.h"

namespace alert {

// The line printed when publishing an alert failed.
std::string formatSendError(const std::error_code& error);

// Hands the alert to the broker connection once, not retained, and returns at once; a
// failure is printed to `print` when it is known, which may be after later ticks' lines. A
// real alert is essential: nothing the service sends makes it give way, and it is worth a
// connection attempt at once. A test alert, `expendable`, gives way to everything. At QoS 1
// the failure is also one that no broker acknowledged before the next alert or in time.
void sendAlert(mqtt::Session& client, const std::string& topic, const Alert& alert,
               const base::LineSink& print,
               mqtt::Importance importance = mqtt::Importance::essential,
               mqtt::QoS qos = mqtt::QoS::atMostOnce);

}  // namespace alert
