// Name lookups for connection attempts, bounded by the attempt's deadline, never more than
// one at a time, and their answers kept for the attempts that follow. Internal to the mqtt
// library.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "mqtt/deadline.h"

namespace mqtt::detail {

// The addresses of a name, or why there are none.
using LookupResult = base::Result<std::vector<boost::asio::ip::tcp::endpoint>>;

// How long a name's addresses are used without a new lookup. The system's resolver tells no
// lifetime, so this is chosen: longer than the longest reconnect pause (600 s) and an
// attempt, so that an answer which came after its attempt gave up is still there for the
// next one however long the pause; short enough that a broker that moved is found within
// minutes even while every connection succeeds. An attempt that connects to none of the
// addresses forgets them sooner (see forget()), and so does one whose connection gives no
// session (see passOver()).
constexpr std::chrono::minutes kLookupFreshness{15};

// Where the attempts at one name stand among its addresses, so that an attempt that ran out of
// time before it tried them all is not followed by one that tries the same ones again.
struct Place {
  // The address the next attempt starts with; none: the first, in the order they are tried.
  std::optional<boost::asio::ip::tcp::endpoint> next;
  // Where it starts instead when the connection the last attempt made proves of no use.
  std::optional<boost::asio::ip::tcp::endpoint> pastConnected;
};

// The lookups of one event loop. The system's resolver cannot be interrupted, so a lookup
// that outlives its attempt runs on to its own end. Meanwhile no other starts: a later
// attempt for the same name takes its answer if it comes within that attempt's deadline,
// one for another name waits for it to end first. Every answer is kept, one per name: the
// addresses while they are fresh, an error for the next attempt alone, so that a name server
// slower than an attempt still gets its answer used, and nothing queues up behind one that
// does not answer.
class Lookups : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit Lookups(boost::asio::execution_context& context);

  // The endpoints of host:port, the lookup's error, or errc::connect_timeout when `deadline`
  // passes first. Kept addresses that are still fresh on the deadline's clock come at once.
  // That clock dates the answer too, also one that comes after the deadline: it outlives
  // the loop's last run.
  boost::asio::awaitable<LookupResult> resolve(std::string host, std::string port,
                                               Deadline deadline);

  // Drops what is kept for host:port: its addresses all failed, so the next attempt looks
  // the name up again.
  void forget(const std::string& host, const std::string& port);

  // Where the next attempt at host:port starts, and setting it as an attempt ends. The
  // places outlive what is kept: a name looked up again still carries on where it was.
  Place place(const std::string& host, const std::string& port) const;
  void setPlace(const std::string& host, const std::string& port, Place place);

  // The connection to host:port opened but gave no working session: the addresses are looked
  // up again, and the next attempt starts past the one it used.
  void passOver(const std::string& host, const std::string& port);

  // Lookups started so far, for tests and figures.
  std::uint64_t started() const { return state_->started; }

 private:
  struct Running;
  struct Kept {
    LookupResult result;
    base::Clock::time_point at;
  };
  // Shared with the completion of a running lookup, which may come after the loop is gone.
  struct State {
    std::shared_ptr<Running> running;
    std::map<std::string, Kept> kept;     // by host and port
    std::map<std::string, Place> places;  // the same; one per name the attempts use
    std::uint64_t started = 0;
  };
  // Lets go of the running lookup while the timer and resolver services it uses still
  // exist: this service may have been made before them, and then outlives them.
  void shutdown() override;
  std::shared_ptr<Running> start(const boost::asio::any_io_executor& executor,
                                 const std::string& host, const std::string& port,
                                 base::Clock& clock);

  std::shared_ptr<State> state_;
};

// The Lookups of `executor`'s loop.
Lookups& lookupsOf(const boost::asio::any_io_executor& executor);

// The Lookups of the loop that runs the calling coroutine.
boost::asio::awaitable<LookupResult> resolveWithin(std::string host, std::string port,
                                                   Deadline deadline);
// Forgets host:port in the Lookups of `executor`'s loop.
void forgetLookup(const boost::asio::any_io_executor& executor, const std::string& host,
                  const std::string& port);

}  // namespace mqtt::detail
