// What a person reads about the broker connection: the log's lines and the service manager's
// status. `brokerName` is the broker option as alert::brokerName gives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace alert {

// An attempt to connect failed, for `reason` (base::Trouble paces these).
std::string cannotConnectLine(std::string_view brokerName, std::string_view reason);

// The broker accepted a connection after trouble was told.
std::string connectedLine(std::string_view brokerName);

// An accepted connection ended, for `reason`. With `sharedClientID` (the client ID option),
// the line asks whether another client uses the same ID.
std::string connectionLostLine(std::string_view brokerName, std::string_view reason,
                               std::optional<std::string_view> sharedClientID);

// The broker refused the subscription to `topic`.
std::string subscriptionRefusedLine(std::string_view topic);

// The service manager's status until the broker first accepts: at start, and after an
// attempt that failed for `reason`.
std::string waitingStatus(std::string_view brokerName);
std::string waitingStatus(std::string_view brokerName, std::string_view reason);

}  // namespace alert
