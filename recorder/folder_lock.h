// One recording folder, one recorder: an exclusive flock() on a lock file inside the folder.
//
// The lock file is kLockFileName in the folder. Whoever holds the lock writes one line into it
// naming itself (program, process id, host, user, since when), so that a recorder that finds
// the folder taken can say by whom. The kernel drops the lock when its holder ends in any way
// (exit, crash, kill -9), so a lock is never stale; the file itself stays in the folder and is
// reused. flock() works between processes of every user (the file is opened read-only when it
// cannot be opened for writing: the lock needs no write access) and on NFS, where Linux maps it
// onto the server's byte-range locks.
//
// The lock is taken without waiting: a taken folder is refused at once, never waited for.
//
// Where the filesystem refuses flock, a second lock file (".lumarectix.lock.held") made with
// O_EXCL holds the folder instead. It names its holder's host, boot and process with the
// process's start time, and is taken for stale only when it names this host and another boot,
// or a process of this boot that is gone or is no longer the one that made it; a file of
// another host, or one that cannot be read, keeps the folder taken.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace lx {

inline constexpr const char* kLockFileName = ".lumarectix.lock";

enum class FolderLockStatus {
    Locked,       // this process holds the folder
    Taken,        // another recorder holds it; the message names the holder
    Unsupported,  // the folder's filesystem refuses locks (the message says why)
    Failed,       // the lock file cannot be opened or made (path and reason in the message)
};

class FolderLock {
public:
    // Tries to take the lock of folder (which ends with '/' or not). *message: one line for the
    // operator when the result is not Locked. *lock: the held lock when it is.
    static FolderLockStatus Acquire(const std::string& folder, std::unique_ptr<FolderLock>* lock,
                                    std::string* message);
    ~FolderLock();  // releases the lock (the file stays)
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    const std::string& folder() const { return folder_; }
    // Whether the folder is still the one that was locked: false when it has been removed,
    // moved or replaced since. *why: what happened ("... was moved to /new/place/", "... was
    // removed"), with the system's reason when the folder cannot be looked at.
    bool FolderStillHere(std::string* why) const;

private:
    FolderLock(int fd, std::string folder, dev_t dev, ino_t ino);
    int fd_;
    std::string folder_;
    std::string heldFile_;  // the lock file taken in flock's place, removed on release
    dev_t dev_;
    ino_t ino_;
};

// "lumarectix-record, process 1234 on host box (user alice), since 2026-12-18 20:50:00": the
// holder line as written into the lock file; empty when the file holds none.
std::string ReadLockHolder(const std::string& folder);

}  // namespace lx
