// The clear request: the connection ends and every saved file of the user
// goes, after the user agreed when a tunnel is up.
#include "client/requests/requests.h"
#include "client/session/trelvpn.h"
#include "client/store/paths.h"
#include "utils/console.h"
#include "utils/prompt.h"
#include "utils/safefile.h"
#include "utils/user.h"

int clearRequest(trelVPN& s) {
    if (s.tunnel.active()) {
        print("\nThere is an active Vorlan SASE Client connection to " + s.config.connectToStr() + ".");
        if (!askYesNo("\nAre you sure you want to clear all saved configurations (active connection will "
                      "terminate)? (Y/N*): ",
                      false))
            return 0;
    }
    s.openvpn("disconnect");
    s.forgetFiles();
    removeTreeQuietly(CACHE_PATH);
    removeTreeQuietly(CONFIG_PATH);
    removeTreeQuietly(STATE_PATH);
    print("\nAll saved configurations have been cleared.");
    return 0;
}
