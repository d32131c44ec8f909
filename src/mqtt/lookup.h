// Name lookups for connection attempts, bounded by the attempt's deadline and never more than
// one at a time. Internal to the mqtt library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mqtt/deadline.h"

namespace mqtt::detail {

using LookupResult = std::variant<std::vector<boost::asio::ip::tcp::endpoint>, std::error_code>;

// The lookups of one event loop. The system's resolver cannot be interrupted, so a lookup
// that outlives its attempt runs on to its own end. Meanwhile no other starts: a later
// attempt for the same name takes its answer if it comes within that attempt's deadline,
// one for another name waits for it to end first. An answer that nobody waits for is thrown
// away, so nothing queues up behind a name server that does not answer.
class Lookups : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit Lookups(boost::asio::execution_context& context);

  // The endpoints of host:port, the lookup's error, or errc::connect_timeout when `deadline`
  // passes first.
  boost::asio::awaitable<LookupResult> resolve(std::string host, std::string port,
                                               Deadline deadline);

  // Lookups started so far, for tests and figures.
  std::uint64_t started() const { return *started_; }

 private:
  struct Running;
  // Lets go of the running lookup while the timer and resolver services it uses still
  // exist: this service may have been made before them, and then outlives them.
  void shutdown() override;
  std::shared_ptr<Running> start(const boost::asio::any_io_executor& executor,
                                 const std::string& host, const std::string& port);

  // Shared with the completion of a running lookup, which may come after the loop is gone.
  std::shared_ptr<std::shared_ptr<Running>> running_;
  std::shared_ptr<std::uint64_t> started_;
};

// The Lookups of the loop that runs the calling coroutine.
boost::asio::awaitable<LookupResult> resolveWithin(std::string host, std::string port,
                                                   Deadline deadline);

}  // namespace mqtt::detail
