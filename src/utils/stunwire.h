// What every STUN message shares (RFC 8489), for the two places that read and
// write them: the STUN probe of the network check and the TURN messages of
// the relay. The header is 20 bytes: type, length of what follows, the magic
// cookie, a 12-byte transaction id; attributes follow as type, length,
// value padded to 4 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr size_t STUN_HEADER_SIZE = 20;
// An address attribute's family byte for IPv4.
constexpr uint8_t STUN_FAMILY_IPV4 = 0x01;

// Big-endian fields.
inline uint16_t stunRead16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t stunRead32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// An IPv4 address attribute's value (0, family, port, address; 8 bytes),
// XOR-ed with the magic cookie when xored (the XOR-...-ADDRESS attributes).
// False for any other length or family; address and port in host order.
bool stunIPv4Address(const uint8_t* value, size_t length, bool xored, uint32_t& address, uint16_t& port);
// An IPv4 address in host order as dotted text.
std::string ipv4Text(uint32_t hostOrder);
