// Keeping the process's memory to itself.
#pragma once

// No core file, and no other process of the same user reading this one's
// memory: a crash as root must not leave the password, the tokens or the key
// texts on disk. The limit of 0 is inherited by the programs started later.
void disableCoreDumps();
