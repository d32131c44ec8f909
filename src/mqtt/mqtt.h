// MQTT 3.1.1: a client that keeps one connection to one broker alive, publishing and
// subscribing at QoS 0. Nothing here knows about consoles or alerts; see alert/ for that.
#pragma once

#include "mqtt/backoff.h"      // the pauses before reconnecting
#include "mqtt/client.h"       // the client, its options, and what it reports
#include "mqtt/environment.h"  // where the proxy variables are read from
#include "mqtt/errors.h"       // errors as std::error_code values, and their reasons in words
#include "mqtt/packets.h"      // the wire layout of the packets sent and read
#include "mqtt/proxy.h"        // which proxy, if any, the environment names
#include "mqtt/tls_files.h"    // the TLS files, and whether a broker URL asks for TLS
#include "mqtt/topic.h"        // topic names a client may publish to
#include "mqtt/transport.h"    // byte streams to a broker: TCP, TLS, WebSocket, Unix-domain
#include "mqtt/url.h"          // broker and proxy addresses as URLs

// The rest is internal to the library: one connection attempt (attempt.h), the session's
// state (session.h) and its handlers of received packets (receive.h), the transports
// (transport_tcp.h, transport_tls.h, transport_ws.h), and their proxies, lookups and deadlines.
