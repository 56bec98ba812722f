// FolderLock: taking the recording folder's lock file, writing its holder line, reading it back.
#include "recorder/folder_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace lx {

namespace {

std::string withSlash(const std::string& folder) {
    return folder.empty() || folder.back() == '/' ? folder : folder + '/';
}

std::string reason(int error) {
    return std::strerror(error);
}

// Opens the lock file of a folder: an existing one for reading and writing, or read-only when
// another user's file is not writable for us; a missing one is made. Never follows a symbolic
// link. -1 with errno set on failure.
int openLockFile(const std::string& path, bool* created) {
    *created = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && errno == EACCES)
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Without O_CREAT on an existing file, so that a file of another user in a sticky
        // folder (fs.protected_regular) is still opened above.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

std::string holderLine() {
    char host[256] = "?";
    if (gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "?");
    host[sizeof host - 1] = '\0';
    std::string user = std::to_string(getuid());
    if (const passwd* pw = getpwuid(getuid()))
        user = pw->pw_name;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char since[32];
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(program_invocation_short_name) + ", process " + std::to_string(getpid()) +
           " on host " + host + " (user " + user + "), since " + since;
}

}  // namespace

FolderLock::FolderLock(int fd, std::string folder, dev_t dev, ino_t ino)
    : fd_(fd), folder_(std::move(folder)), dev_(dev), ino_(ino) {}

FolderLock::~FolderLock() {
    if (fd_ >= 0)
        ::close(fd_);  // closing the last descriptor of the open file releases the flock
}

FolderLockStatus FolderLock::Acquire(const std::string& folder, std::unique_ptr<FolderLock>* lock,
                                     std::string* message) {
    lock->reset();
    const std::string dir = withSlash(folder);
    const std::string path = dir + kLockFileName;
    if (dir.empty()) {
        *message = "No recording folder is set";
        return FolderLockStatus::Failed;
    }
    struct stat folderInfo {};
    if (::stat(dir.c_str(), &folderInfo) != 0) {
        *message = "Can't use the recording folder " + dir + ": " + reason(errno);
        return FolderLockStatus::Failed;
    }
    bool created = false;
    const int fd = openLockFile(path, &created);
    if (fd < 0) {
        *message = "Can't open the folder's lock file " + path + ": " + reason(errno);
        return FolderLockStatus::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            const std::string holder = ReadLockHolder(dir);
            *message = "The folder " + dir + " is in use by another recorder: " +
                       (holder.empty() ? "one that has not said who it is" : holder);
            return FolderLockStatus::Taken;
        }
        *message =
            "The folder " + dir + " cannot be locked against a second recorder: " + reason(error);
        return error == EINTR ? FolderLockStatus::Failed : FolderLockStatus::Unsupported;
    }
    // Whoever may make files in the folder may also name themselves in its lock file.
    if (created)
        (void)::fchmod(fd, 0666 & folderInfo.st_mode);
    const std::string line = holderLine() + "\n";
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, line.data(), line.size(), 0);
    lock->reset(new FolderLock(fd, dir, folderInfo.st_dev, folderInfo.st_ino));
    return FolderLockStatus::Locked;
}

bool FolderLock::FolderStillHere(std::string* why) const {
    struct stat info {};
    const bool reachable = ::stat(folder_.c_str(), &info) == 0;
    const int error = reachable ? 0 : errno;
    if (reachable && info.st_dev == dev_ && info.st_ino == ino_)
        return true;
    // The lock file is still open: the kernel knows where it is now, or that it was removed.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    std::string now = n > 0 ? std::string(target, size_t(n)) : std::string();
    const std::string deleted = " (deleted)";
    const bool removed = now.size() > deleted.size() &&
                         now.compare(now.size() - deleted.size(), deleted.size(), deleted) == 0;
    const size_t slash = now.rfind('/');
    if (!removed && slash != std::string::npos && now.substr(0, slash + 1) != folder_) {
        *why = "The recording folder " + folder_ + " was moved to " + now.substr(0, slash + 1);
    } else if (removed) {
        *why = "The recording folder " + folder_ + " was removed";
    } else if (reachable) {
        *why = "The recording folder " + folder_ + " was replaced by another folder";
    } else {
        *why = error == ENOENT
                   ? "The recording folder " + folder_ + " was removed or renamed"
                   : "Can't reach the recording folder " + folder_ + ": " + reason(error);
    }
    return false;
}

std::string ReadLockHolder(const std::string& folder) {
    const std::string path = withSlash(folder) + kLockFileName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat info {};
    char buffer[512];
    ssize_t n = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    if (n <= 0)
        return {};
    std::string line(buffer, size_t(n));
    line = line.substr(0, line.find('\n'));
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    }
    return line;
}

}  // namespace lx
