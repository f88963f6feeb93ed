// Socket addresses of the CoAP layer: the peer of every message, with its text form, its port,
// comparisons, and the conversions between an IPv4 peer and the IPv4-mapped or -compatible IPv6
// form under which a dual-stack socket reports it.
//
// Plain functions on caller-owned addresses; no lock, no state, no system call.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// The platform's 128-byte socket-address storage. The family (first field) is AF_INET (laid out
// as sockaddr_in) or AF_INET6 (sockaddr_in6), or 0 while no address is set. Address arguments of
// the functions below must not be NULL.
using SockAddr = sockaddr_storage;
static_assert(sizeof(SockAddr) == 128, "the CoAP layer keeps peers in 128 bytes");

// The address as text into buffer: dotted decimal for AF_INET, inet_ntop's IPv6 form (no
// brackets) for any other family. The buffer, or NULL: EINVAL for a NULL buffer or a size below 1,
// ENOSPC when the text and its NUL do not fit.
char* SockAddr_ToText(const SockAddr* addr, char* buffer, int size);
// inet_pton of text into the address of the family already set in *addr; false for another
// family or for text that is no address of that family.
bool SockAddr_FromText(const char* text, SockAddr* addr);
// The port in host order (0 for a family without one).
uint16_t SockAddr_GetPort(const SockAddr* addr);
// Stores the port (host order in, network order stored); nothing for another family.
void SockAddr_SetPort(SockAddr* addr, uint16_t port);
// Same family, port and address (IPv6: the 16 address bytes; flow and scope are ignored). Two
// unset addresses (family 0) are equal; other families never are.
bool SockAddr_Equal(const SockAddr* a, const SockAddr* b);
// Same family and address; ports ignored.
bool SockAddr_AddrEqual(const SockAddr* a, const SockAddr* b);
// The same peer as seen through an IPv4 or a dual-stack IPv6 socket: both sides are first reduced
// with SockAddr_ToIPv4 when they can be (IPv4-mapped ::ffff:a.b.c.d and IPv4-compatible forms),
// then compared with SockAddr_Equal. Replies are matched to requests with this.
bool SockAddr_SamePeer(const SockAddr* a, const SockAddr* b);
// AF_INET: 0.0.0.0; any other family: 16 zero address bytes.
bool SockAddr_IsAny(const SockAddr* addr);
// SockAddr_IsAny and port 0.
bool SockAddr_IsUnspecified(const SockAddr* addr);
// Clears all 128 bytes, then 127.0.0.1 for AF_INET, ::1 for any other family; port 0.
void SockAddr_Loopback(int family, SockAddr* addr);
// AF_INET6 holding ::ffff:a.b.c.d.
bool SockAddr_IsIPv4Mapped(const SockAddr* addr);
// AF_INET6 whose first 12 address bytes are zero, other than :: and ::1.
bool SockAddr_IsIPv4Compatible(const SockAddr* addr);
// AF_INET is copied whole; an IPv4-mapped or -compatible AF_INET6 becomes a cleared AF_INET with
// the same port and the last four address bytes. false (out untouched) for anything else.
// in and out may be the same object.
bool SockAddr_ToIPv4(const SockAddr* in, SockAddr* out);
// For the inputs SockAddr_ToIPv4 accepts: a cleared AF_INET6 with the same port and the IPv4
// address in the last four bytes, preceded by 0xff 0xff for the mapped form. false otherwise.
bool SockAddr_ToIPv4Mapped(const SockAddr* in, SockAddr* out);
bool SockAddr_ToIPv4Compatible(const SockAddr* in, SockAddr* out);
