#include "http/address_guard.h"

std::optional<IpAddress> IpAddress::parse(std::string_view) { return std::nullopt; }
std::optional<IpAddress> IpAddress::fromSockaddr(const sockaddr*) { return std::nullopt; }
std::string IpAddress::text() const { return ""; }
bool isInternalAddress(const IpAddress&) { return true; }
AddressPolicy AddressPolicy::parse(std::string_view) { return {}; }
AddressPolicy AddressPolicy::fromEnvironment() { return {}; }
bool AddressPolicy::permits(const IpAddress&) const { return false; }
Status judgeAddress(const IpAddress&, const AddressPolicy&) {
    return fail(ErrorCode::Forbidden, "address not allowed");
}
Result<std::string> judgeURL(std::string_view, const AddressPolicy&) {
    return fail(ErrorCode::Forbidden, "address not allowed");
}
