#include "utils/netprobe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "utils/log.h"

namespace {

// The routing table of the process's network namespace lists its routes in
// the kernel's order, the order the system tools show them in.
const char* ROUTE_TABLE = "/proc/net/route";

// The interface of the first usable IPv4 default route, or "".
std::string defaultRouteInterface() {
    std::ifstream table(ROUTE_TABLE);
    std::string line;
    std::getline(table, line);  // column headings
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, mask;
        unsigned flags = 0;
        std::string refCnt, use, metric;
        if (!(fields >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >> refCnt >> use >> metric >>
              mask))
            continue;
        // Unreachable, blackhole and prohibit routes have no interface ("*").
        if (destination != "00000000" || mask != "00000000" || iface == "*") continue;
        if (!(flags & RTF_UP) || (flags & RTF_REJECT)) continue;
        return iface;
    }
    return "";
}

std::string macText(const sockaddr_ll* link) {
    char text[18];
    const unsigned char* a = link->sll_addr;
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// An IPv4 address may carry a label "IFACE:tag" that names it instead.
bool namesInterface(const char* name, const std::string& iface) {
    const std::string n = name;
    return n == iface || n.rfind(iface + ":", 0) == 0;
}

// The interface's Ethernet MAC and its first IPv4 address, each "" if none.
std::pair<std::string, std::string> identityOf(const std::string& iface) {
    std::string mac, address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !namesInterface(a->ifa_name, iface)) continue;
        if (a->ifa_addr->sa_family == AF_PACKET && mac.empty() && iface == a->ifa_name) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == 6) mac = macText(link);
        } else if (a->ifa_addr->sa_family == AF_INET && address.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
        }
    }
    freeifaddrs(list);
    return {mac, address};
}

}  // namespace

std::pair<std::string, std::string> getActiveNetworkMACIP() {
    LOG_DEBUG("Function entry");
    const std::string iface = defaultRouteInterface();
    std::pair<std::string, std::string> found;
    if (!iface.empty()) found = identityOf(iface);
    // Callers need both or neither: half an identity is none.
    if (found.first.empty() || found.second.empty()) found = {};
    LOG_DEBUG("interface=%s, MAC=%s, IP=%s", iface, found.first, found.second);
    return found;
}

bool interfaceHasAddress(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* a = list; a && !found; a = a->ifa_next)
        found = a->ifa_addr && name == a->ifa_name &&
                (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6);
    freeifaddrs(list);
    LOG_DEBUG("Interface %s %s an address", name, found ? "holds" : "does not hold");
    return found;
}
