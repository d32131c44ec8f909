// The one broker connection of the process, made from the command-line options.

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "alert/alert.h"
#include "base/log.h"

BlockingMQTTClient& newMQTTClient(const std::string& broker, const std::string& username,
                            const std::string& password, const std::string& clientID,
                            std::optional<mqtt::Will> will,
                            const std::function<void()>& whileWaiting) {
  mqtt::Options options;
  options.server = brokerURL(broker);
  if (!username.empty()) options.username = username;
  if (!password.empty()) options.password = password;
  options.clientId = clientID;
  options.will = std::move(will);

  // Lives until the process ends: the monitor loop publishes through it to the last moment,
  // and the process never disconnects.
  auto* client = new BlockingMQTTClient(std::move(options));
  for (;;) {
    const std::error_code error = client->connect(whileWaiting);
    if (!error) return *client;
    if (error == mqtt::errc::no_servers) {
      // The text names no address, so neither a password nor URL user information leaks.
      base::printErrorLine(error.message());
      std::_Exit(2);
    }
    // connect() retries by itself; should it still give up, start-up keeps waiting quietly.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
