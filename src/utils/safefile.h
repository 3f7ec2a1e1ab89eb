// File operations for paths inside a directory tree that another user controls
// (the invoking user's home). Nothing here follows a symbolic link, and files
// with more than one hard link are refused, so that a planted link never makes
// root write, own or change another file. Paths outside USER_HOME are handled
// the same way below their parent directory.
#pragma once
#include <string>
#include <sys/types.h>

// Creates every missing directory of dirPath (mode 0755 for new ones, like
// mkdir -p) without following links below the home. Throws Failure on a link
// or a non-directory in the way.
void safeMakeDirs(const std::string& dirPath);
// safeMakeDirs, then safeGiveToUser of the last givenLevels directories of
// dirPath (1: dirPath alone), each through the descriptor of the one walk.
void safeMakeDirsForUser(const std::string& dirPath, size_t givenLevels);
// Opens dirPath (must exist) as an O_DIRECTORY descriptor without following links.
int safeOpenDir(const std::string& dirPath);
// Opens a regular file. flags as for open(2) (O_NOFOLLOW|O_CLOEXEC are added).
// Returns -1 with errno set on failure; a symbolic link, a non-regular file or
// a file with several links gives -1 and errno ELOOP / EINVAL / EMLINK.
int safeOpenFile(const std::string& path, int flags, mode_t mode = 0600);
// Gives path to the user: owner USER and group USER, through an opened
// descriptor. Throws Failure when the user or group is unknown or chown fails.
void safeGiveToUser(const std::string& path);
// Why safeOpenFile refused, for a message: err is its errno.
std::string refusalReason(int err);
// Creates the file when missing, updates its time otherwise (touch).
void safeTouch(const std::string& path, mode_t mode = 0644);
// safeTouch, then safeGiveToUser, then (when setMode) safeChmod to mode, all
// through one descriptor opened as safeOpenFile opens (flags | O_CREAT):
// one walk of the path where each of them walks it again. Returns the
// descriptor; throws Failure as they do.
int safeTouchForUser(const std::string& path, int flags, mode_t mode, bool setMode);
// chmod through a descriptor; throws Failure on failure.
void safeChmod(const std::string& path, mode_t mode);
// Removes a file (not following links); a missing file is no error.
void safeRemove(const std::string& path);
// Removes a directory tree without following links; ignores every failure.
void removeTreeQuietly(const std::string& dirPath);
// Writes a whole file: created 0600 when missing, replaced content otherwise.
void safeWriteFile(const std::string& path, const std::string& content, mode_t mode = 0600);
// Replaces a whole file so that a kill at any moment leaves the old or the new
// content, and a failed write (a full disk) the old one: the content goes to
// a new file beside it, which is flushed, given the old file's owner and mode
// (mode when there was none) and renamed over it. Returns the new file's
// descriptor, open for reading and writing and exclusively locked (flock)
// since before the rename. Throws Failure, leaving no new file behind.
int safeReplaceFile(const std::string& path, const std::string& content, mode_t mode = 0600);
// Reads a whole regular file; throws Failure when it cannot.
std::string safeReadFile(const std::string& path);
bool pathExists(const std::string& path);  // lstat-based
