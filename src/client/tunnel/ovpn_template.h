// The OpenVPN client profile template; "$Name" marks a placeholder.
// OpenVPN rewrites its status file every 2 s (its default is once a minute),
// so that a status shows traffic figures that are at most a few seconds old.
// The up and down script hands the DNS settings the device pushes to the
// machine's resolver manager.
#pragma once

inline constexpr const char* OVPN_TEMPLATE =
    "client\n"
    "dev trelvpn\n"
    "dev-type tun\n"
    "proto $Protocol\n"
    "remote $Hostname $Port\n"
    "resolv-retry infinite\n"
    "nobind\n"
    "cipher AES-256-CBC\n"
    "remote-cert-tls server\n"
    "auth-user-pass $credsFile\n"
    "auth-retry none\n"
    "reneg-sec $renegSec\n"
    "$udpNotify\n"
    "status $statusFile 2\n"
    "log-append $logFile\n"
    "script-security 2\n"
    "up $dnsScript\n"
    "down $dnsScript\n"
    "push-peer-info\n"
    "setenv UV_hostname $deviceName\n"
    "setenv UV_mac $macAddress\n"
    "setenv UV_kidmode 0\n"
    "setenv UV_os_ver \"$osVersion\"\n"
    "setenv UV_app_ver $appVersion\n"
    "verb 3\n"
    "mute 20\n"
    "\n"
    "<ca>\n"
    "$CACertificate\n"
    "</ca>\n"
    "\n"
    "$tlsCrypt\n";

// What a watched tunnel's profile adds at its end. The watcher keeps the
// tunnel up on purpose: a pushed "inactive" would end an idle tunnel again
// and again, and each end would be repaired with a full reconnect.
inline constexpr const char* WATCHED_PROFILE_LINES = "pull-filter ignore \"inactive\"\n";
