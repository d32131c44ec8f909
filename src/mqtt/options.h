// What a session is given and what it tells: its options, its status, the events of its
// connection and the messages it delivers. Below the session: nothing here runs anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mqtt/environment.h"
#include "mqtt/tls_files.h"
#include "mqtt/will.h"

namespace mqtt {

// What became of the connection, for a caller that tells its user; `reason` is in the user's
// terms (see failureReason) and never holds a password.
struct ConnectionEvent {
  enum class Kind {
    attemptFailed,  // an attempt to connect failed; another follows
    connected,      // the broker accepted a connection
    lost,           // an accepted connection ended; reconnecting follows
  };
  Kind kind;
  std::string reason;  // empty for connected
  // The broker of the attempt or the connection: its place in Options::servers (0 for
  // `server`), and the IP address reached when its host is a name and no proxy is in use
  // (empty otherwise, and for a failed attempt).
  std::size_t server = 0;
  std::string address;
  // For lost: how long the connection had been accepted, and whether the broker ended it (it
  // closed or reset the connection), rather than a time-out or a failed write here.
  std::chrono::steady_clock::duration lasted{};
  bool endedByBroker = false;
  // For lost: the broker ended this connection and the one before it, the two were with the
  // same broker at the same address, and it was there again at once: the first attempt after the
  // previous loss connected, and either it had no pause before it, or this connection lasted under
  // a second. That is how a second client with the same client ID looks, each taking the other's
  // place; a broker that restarts refuses the attempt made at once after it went away, and keeps
  // the next connection longer.
  bool likelySharedClientID = false;
};

// What a publish may give way to while packets wait for the writer, whose queue is bounded.
// Ordered: each gives way before the ones after it.
enum class Importance {
  expendable,  // gives way first, to anything
  latest,      // stands in for the one still waiting on its topic; gives way to essential ones
  essential,   // never gives way; worth an attempt at once while a reconnection pause runs
};

// How a publish is delivered: at most once, which nothing confirms, or at least once, which
// the broker confirms with a PUBACK and which goes out again until it does.
enum class QoS { atMostOnce = 0, atLeastOnce = 1 };

// A message the broker delivered on one of the client's subscriptions.
struct Message {
  std::string topic;
  std::string payload;
  // Set on a retained message that the broker sends because the subscription is new; a
  // message published while subscribed arrives without it.
  bool retained = false;
};

struct Options {
  std::string server;  // broker URL, e.g. tcp://127.0.0.1:1883
  // Several brokers, one connection at a time: a failed attempt, or a connection that stopped
  // answering, moves on to the next, and the session stays on the one that works. It starts
  // at a place of the list chosen from the client ID, the same at every start, so that many
  // clients spread over the brokers. Empty: `server` alone.
  std::vector<std::string> servers;
  std::string username;                // empty: none
  std::string password;                // empty: none; never sent without a user name
  std::string clientID;                // always sent, also when empty
  std::chrono::seconds keepAlive{30};  // also the value sent in CONNECT
  std::chrono::seconds pingTimeout{10};
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds connectRetryInterval{1};
  std::chrono::seconds maxReconnectInterval{600};
  std::chrono::seconds publishHandoffTimeout{30};
  // A PUBLISH at QoS 1 written and not acknowledged within this counts as a loss of the
  // connection, as an unanswered ping does.
  std::chrono::seconds acknowledgeTimeout{10};
  // A QoS 1 publish that no broker acknowledged this long after it was handed over is given
  // up, with errc::not_acknowledged.
  std::chrono::seconds giveUpUnacknowledged{600};
  // A write that takes longer counts as a loss of the connection: a broker that stops reading
  // must not hold the client's packets for ever.
  std::chrono::seconds writeTimeout{30};
  // What may wait for the writer. The service's steady traffic is one status, one set of
  // eight discovery configs (about 1 KiB each) and an alert or two a second; a broker that
  // reads nothing for the 30 s hand-off time-out leaves at most some 40 packets, 24 KiB,
  // waiting. Past these, what matters less gives way (Importance).
  std::size_t maxQueuedPackets = 64;
  std::size_t maxQueuedBytes = 64 * 1024;
  std::optional<Will> will;  // carried in every CONNECT; none when empty
  Environment environment = processEnvironment();
  // Called on the executor after each accepted connection, before anything else is written
  // on it; what it publishes goes out first.
  std::function<void()> onConnected;
  // Called on the executor for each outcome: every failed attempt, every accepted connection
  // (before onConnected), every loss.
  std::function<void(const ConnectionEvent&)> onEvent;
  // Subscribed at QoS 0 by subscribe(). None: no SUBSCRIBE is ever sent.
  std::vector<std::string> subscriptions;
  // Called on the executor for each message on one of `subscriptions`; messages on any other
  // topic are dropped.
  std::function<void(const Message&)> onMessage;
  // Called on the executor for each topic whose subscription the broker refused.
  std::function<void(const std::string& topic)> onSubscriptionRefused;
  TlsFiles tls;  // used only when the server URL names TLS
  // Called on the executor when a connection attempt fails because the TLS files cannot be
  // used (the attempt is retried as any failed one); once per change of the problem, and
  // again after the files were usable in between.
  std::function<void(const TlsFilesProblem&)> onTlsFilesProblem;
  // What the session reads the time from: its schedules, deadlines and the age of what the
  // name lookups keep. Asio's timers wait for the spans it gives, in real time. It outlives
  // the executor's context (a lookup may end after the session).
  base::Clock* clock = &base::steadyClock();
};

enum class Status { disconnected, connecting, connected, disconnecting, reconnecting };

}  // namespace mqtt
