#!/bin/bash
# The child processes a status with nothing connected used to start, run the
# way the program ran them: pgrep directly, everything else through bash -c.
# It is the floor a status built on these commands could never go below.
pgrep -f 'openvpn.*trelvpn' >/dev/null
/bin/bash -c 'ip addr show dev trelvpn' >/dev/null 2>&1
iface=$(/bin/bash -c "ip route show | awk '/^default.*dev/{print \$5}' | head -1")
[ -n "$iface" ] && /bin/bash -c "ip addr show $iface | awk '/ether|inet /{print \$2}'" >/dev/null
/bin/bash -c 'pkill -f openvpn.*trelvpn'
exit 0
