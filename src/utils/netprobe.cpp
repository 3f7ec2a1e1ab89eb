#include "utils/netprobe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "utils/log.h"

namespace {

// The routing table of the process's network namespace lists its routes in
// the kernel's order, the order the system tools show them in.
const char* ROUTE_TABLE = "/proc/net/route";

std::string macText(const sockaddr_ll* link) {
    // Six pairs, five colons and the terminating null make 18.
    char text[18];
    const unsigned char* a = link->sll_addr;
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// An IPv4 address may carry a label "IFACE:tag" that names it instead.
bool namesInterface(const char* name, const std::string& iface) {
    const std::string n = name;
    // For "eth0" this accepts "eth0" and "eth0:1" but not "eth01".
    return n == iface || n.rfind(iface + ":", 0) == 0;
}

// The interface's Ethernet MAC and its first IPv4 address, each "" if none.
std::pair<std::string, std::string> identityOf(const std::string& iface) {
    std::string mac, address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs lists an interface without an address with a null ifa_addr.
        if (!a->ifa_addr || !namesInterface(a->ifa_name, iface)) continue;
        if (a->ifa_addr->sa_family == AF_PACKET && mac.empty() && iface == a->ifa_name) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // Loopback and many tunnels have another hardware type and so yield no MAC; the length
            // check guarantees the six bytes macText reads.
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

std::string ipv4OfHex(const std::string& hex) {
    in_addr a{static_cast<in_addr_t>(std::strtoul(hex.c_str(), nullptr, 16))};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return a.s_addr ? text : "";
}

bool hexWord(const std::string& s) {
    // Eight digits are at most 32 bits, so strtoul can't overflow on what passes.
    return !s.empty() && s.size() <= 8 && s.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

}  // namespace

DefaultRoute defaultRouteIn(const std::string& table) {
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // column headings
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        // A line with fewer than eight columns is skipped; columns after the mask are not read.
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
        if (!hexWord(gateway) || !hexWord(flags)) continue;
        const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 16);
        // Unreachable, blackhole and prohibit routes have no interface ("*").
        if (destination != "00000000" || mask != "00000000" || iface == "*") continue;
        // Flags "0003" hold the up bit without the reject bit, so such a route is taken.
        if (!(bits & RTF_UP) || (bits & RTF_REJECT)) continue;
        return {iface, ipv4OfHex(gateway)};
    }
    return {};
}

DefaultRoute defaultRoute() {
    std::ifstream in(ROUTE_TABLE);
    std::ostringstream table;
    // If the table can't be opened, the text stays empty and the result is the empty route.
    table << in.rdbuf();
    return defaultRouteIn(table.str());
}

std::pair<std::string, std::string> getActiveNetworkMACIP() {
    LOG_DEBUG("Function entry");
    const std::string iface = defaultRoute().interface;
    std::pair<std::string, std::string> found;
    if (!iface.empty()) found = identityOf(iface);
    // Callers need both or neither: half an identity is none.
    if (found.first.empty() || found.second.empty()) found = {};
    LOG_DEBUG("interface=%s, MAC=%s, IP=%s", iface, found.first, found.second);
    return found;
}

bool interfaceHasAddress(const std::string& name) {
    // Most runs find no such interface: the kernel's index of names says so
    // without a dump of every link and address of the machine.
    bool found = false;
    ifaddrs* list = nullptr;
    if (if_nametoindex(name.c_str()) != 0 && getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a && !found; a = a->ifa_next)
            found = a->ifa_addr && name == a->ifa_name &&
                    (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6);
        freeifaddrs(list);
    }
    LOG_DEBUG("Interface %s %s an address", name, found ? "holds" : "does not hold");
    return found;
}
