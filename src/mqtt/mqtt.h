// MQTT 3.1.1: a session that keeps one connection to one broker alive, publishing and
// subscribing at QoS 0. Nothing here knows about consoles or alerts; see alert/ for that.
#pragma once

#include "mqtt/backoff.h"      // the pauses before reconnecting
#include "mqtt/environment.h"  // where the proxy variables are read from
#include "mqtt/errors.h"       // errors as std::error_code values, and their reasons in words
#include "mqtt/options.h"      // what a session is given, and what it reports
#include "mqtt/packets.h"      // the wire layout of the packets sent and read
#include "mqtt/proxy.h"        // which proxy, if any, the environment names
#include "mqtt/session.h"      // the session: one connection to one broker, kept alive
#include "mqtt/tls_files.h"    // the TLS files, and whether a broker URL asks for TLS
#include "mqtt/topic.h"        // topic names a client may publish to
#include "mqtt/transport.h"    // byte streams to a broker: TCP, TLS, WebSocket, Unix-domain
#include "mqtt/url.h"          // broker and proxy addresses as URLs
#include "mqtt/will.h"         // what the broker publishes when the connection dies

// The rest is internal to the library: one connection attempt (attempt.h), a live connection
// and the session's states (connection.h), the connection's tasks (connection_tasks.h), the
// handlers of received packets (receive.h), the transports (transport_tcp.h, transport_tls.h,
// transport_ws.h), and their proxies, lookups and deadlines (deadline.h, whose Deadline the
// transports take).
