// The interface version every module of the program is built for. The loader
// refuses a module of another version, such as one an upgrade put in place
// while an older run still waited at a prompt.
#pragma once

#define VS_MODULE_INTERFACE_SYMBOL "vorlanModuleInterface"
// A recognisable text, so that a module's version can be found in its bytes.
#define VS_MODULE_INTERFACE_TEXT "vorlan-sase module interface " VORLAN_MODULE_INTERFACE

// Placed once in each module's source.
#define VS_MODULE_INTERFACE_EXPORT \
    extern "C" __attribute__((visibility("default"))) const char vorlanModuleInterface[] = VS_MODULE_INTERFACE_TEXT;
