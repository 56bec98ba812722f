// FolderLock: taking the recording folder's lock file, writing its holder line, reading it back.
#include "recorder/folder_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// The lock file that stands in for flock where the filesystem refuses it: made with O_EXCL, it
// names its holder by host, boot and process (with the process's start time, so that a reused
// process id is told apart). It is stale only when it names this host and either another boot
// or a process of this boot that is no longer the one that made it.
constexpr const char* kHeldFileName = ".lumarectix.lock.held";

std::string bootId() {
    char id[64] = {};
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::read(fd, id, sizeof id - 1);
        ::close(fd);
    }
    std::string s(id);
    return s.substr(0, s.find('\n'));
}

// The start time of process pid since boot, in clock ticks (field 22 of /proc/PID/stat); -1
// when there is no such process.
long long processStart(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[1024] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    const char* p = n > 0 ? std::strrchr(buf, ')') : nullptr;
    for (int field = 2; p && field < 22; ++field)
        p = std::strchr(p + 1, ' ');
    return p ? std::atoll(p + 1) : -1;
}

std::string hostName() {
    char host[256] = "?";
    if (gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "?");
    host[sizeof host - 1] = '\0';
    return host;
}

// "host HOST boot BOOT pid PID start TICKS\n", then the holder line for people.
std::string heldRecord(const std::string& holder) {
    return "host " + hostName() + " boot " + bootId() + " pid " + std::to_string(getpid()) +
           " start " + std::to_string(processStart(getpid())) + "\n" + holder + "\n";
}

bool heldFileIsStale(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buf[512] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    char host[256], boot[64];
    int pid = 0;
    long long start = 0;
    if (n <= 0 ||
        std::sscanf(buf, "host %255s boot %63s pid %d start %lld", host, boot, &pid, &start) != 4)
        return false;  // not one we can judge: it stays
    if (host != hostName())
        return false;  // another machine's: only it can tell
    if (boot != bootId())
        return true;
    return processStart(pid_t(pid)) != start;
}

// Takes the folder with the lock file; Taken (with the holder) when a live recorder has it.
FolderLockStatus takeHeldFile(const std::string& dir, const std::string& holder, int* fdOut,
                              std::string* message) {
    const std::string path = dir + kHeldFileName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string record = heldRecord(holder);
            if (::pwrite(fd, record.data(), record.size(), 0) != ssize_t(record.size()) ||
                ::fsync(fd) != 0) {
                ::close(fd);
                ::unlink(path.c_str());
                *message = "Can't write the folder's lock file " + path + ": " + reason(errno);
                return FolderLockStatus::Failed;
            }
            *fdOut = fd;
            return FolderLockStatus::Locked;
        }
        if (errno != EEXIST) {
            *message = "Can't make the folder's lock file " + path + ": " + reason(errno);
            return FolderLockStatus::Failed;
        }
        if (attempt == 0 && heldFileIsStale(path))
            ::unlink(path.c_str());
        else
            break;
    }
    char buf[512] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        (void)!::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
    }
    std::string who(buf);
    who = who.find('\n') == std::string::npos ? std::string() : who.substr(who.find('\n') + 1);
    who = who.substr(0, who.find('\n'));
    *message = "The folder " + dir + " is in use by another recorder: " +
               (who.empty() ? "its lock file " + path + " names none we can check" : who);
    return FolderLockStatus::Taken;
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
    if (!heldFile_.empty())
        ::unlink(heldFile_.c_str());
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
        if (error == EINTR) {
            *message = "The folder " + dir + " cannot be locked: " + reason(error);
            return FolderLockStatus::Failed;
        }
        // The filesystem refuses flock: a lock file made with O_EXCL keeps a second recorder
        // out instead.
        int held = -1;
        const FolderLockStatus s = takeHeldFile(dir, holderLine(), &held, message);
        if (s != FolderLockStatus::Locked)
            return s;
        lock->reset(new FolderLock(held, dir, folderInfo.st_dev, folderInfo.st_ino));
        (*lock)->heldFile_ = dir + kHeldFileName;
        return FolderLockStatus::Locked;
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
