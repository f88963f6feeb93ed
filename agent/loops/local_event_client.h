// The client side of the local event channel: hands the running service one named event.
//
// The service listens on a Unix domain stream socket at the configured `events.socketPath`
// (platform/local_socket.h). One connection carries one event as one line, a compact JSON object
// with its members sorted, followed by "\n":
//   {"data":<the data text parsed as JSON; {} when it is not JSON>,"name":"<event name>"}
// The client writes the line and closes; the service does not answer. It writes only to a
// service run by its own user or by root. `corvane emit` uses this.
#pragma once

#include <string>

// Sends the event `name` with the data text `dataText` to the service listening at `socketPath`.
// Waits up to 5 s for the service to accept the connection (it serves one at a time).
//
// Throws std::runtime_error:
//   "sendEvent: pipe not available"  no service accepted the connection within 5 s;
//   "sendEvent: cannot open pipe"    the path names something that cannot be connected to;
//   "sendEvent: WriteFile failed"    the connection broke or stalled before the line was written;
//   "sendEvent: the server at <path> is run by uid <n>, neither this user (uid <m>) nor root;
//    nothing was sent"               someone else listens at the path (in a directory that all
//                                    users can write to, another user may get there first): the
//                                    event, data and all, is not handed to a stranger;
//   "sendEvent: <reason>"            the path is empty or too long for a socket address, the
//                                    server's user cannot be told, or the name is not valid UTF-8
//                                    (the reason names which).
void sendEvent(const std::string& socketPath, const std::string& name, const std::string& dataText);

// The line sendEvent writes for an event, "\n" included. Throws nlohmann::json's type error when
// `name` is not valid UTF-8.
std::string localEventLine(const std::string& name, const std::string& dataText);
