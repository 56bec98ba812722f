// The manifest: line format and escaping, signing and chaining, appending with fsync, reading back.
#include "evidence/manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/fd_io.h"

namespace lx {

namespace {

// The static is set once, even with several threads calling, and later calls reuse the result.
// sodium_init gives 1 when the library is already initialised, so only a negative value is a
// failure.
bool initSodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Bytes that may stand unescaped in a line. Space and newline separate fields and lines, '='
// separates key from value and '%' starts an escape, so none of them may appear as themselves.
bool plain(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '%' && c != '=';
}

// Each other byte becomes '%' and two upper-case hex digits: "a b=c" gives "a%20b%3Dc". Bytes are
// taken as unsigned, so those of UTF-8 text from 0x80 up are escaped one by one.
std::string escape(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
        if (plain(c)) {
            out += char(c);
        } else {
            // Room for '%', two digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Takes both cases, because escape writes upper-case digits and ToHex lower-case ones. The result
// is 0 to 15, or -1 for another character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reverses escape. A '%' without two hex digits after it fails the whole text, and out then holds
// only what was decoded before it.
bool unescape(const std::string& v, std::string* out) {
    out->clear();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '%') {
            out->push_back(v[i]);
            continue;
        }
        // Both digits must lie inside the text: in "%4" i is 0 and the size 2, so it is refused,
        // while "%41" has size 3 and gives "A".
        if (i + 2 >= v.size())
            return false;
        int hi = hexDigit(v[i + 1]), lo = hexDigit(v[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(char(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// Reads from the descriptor's current position to the end. On a read error it returns false, with
// the bytes that came before the error still in out.
bool readWhole(int fd, std::string* out) {
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ReadSome(fd, buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, size_t(n));
    }
}

// The prev= of a first line, which has no line before it; as long as a SHA-256 in hex, so the
// field has one form throughout.
const std::string kZeroHash(64, '0');

}  // namespace

// A key already there keeps its place and gets the new value, so lines built with set hold each
// key once. The order of first setting is the order in the written line, and so part of what is
// signed.
void ManifestLine::set(const std::string& key, const std::string& value) {
    for (auto& f : fields) {
        if (f.first == key) {
            f.second = value;
            return;
        }
    }
    fields.emplace_back(key, value);
}

// The first field of that name counts, which matters for parsed lines: ParseLine keeps repeated
// keys.
std::string ManifestLine::get(const std::string& key, const std::string& fallback) const {
    for (const auto& f : fields) {
        if (f.first == key)
            return f.second;
    }
    return fallback;
}

// The whole value must be a decimal number that fits: "12" gives 12, while "12x", an empty value
// or one out of range gives the fallback.
int64_t ManifestLine::getInt(const std::string& key, int64_t fallback) const {
    std::string v = get(key);
    if (v.empty())
        return fallback;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0')
        return fallback;
    return n;
}

bool ManifestLine::has(const std::string& key) const {
    for (const auto& f : fields) {
        if (f.first == key)
            return true;
    }
    return false;
}

// Gives the line without its newline and without a signature unless one is among the fields;
// writeLocked signs this text and adds sig= afterwards. Keys are escaped like values, so that
// ParseLine can split at spaces and at the first '='.
std::string FormatLine(const ManifestLine& line) {
    std::string out = kLineMagic;
    for (const auto& [k, v] : line.fields) {
        out += ' ';
        out += escape(k);
        out += '=';
        out += escape(v);
    }
    return out;
}

// Strict, with one space between fields: a double space makes an empty token, which fails, as does
// a token without '=' or with an empty key. After a failure line may hold the fields parsed so
// far, so callers must look at the result first.
bool ParseLine(const std::string& text, ManifestLine* line) {
    line->fields.clear();
    const std::string magic = std::string(kLineMagic) + " ";
    if (text.compare(0, magic.size(), magic) != 0)
        return false;
    size_t pos = magic.size();
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string token = text.substr(pos, end - pos);
        size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        std::string k, v;
        if (!unescape(token.substr(0, eq), &k) || !unescape(token.substr(eq + 1), &v))
            return false;
        line->fields.emplace_back(k, v);
        pos = end + 1;
    }
    // The magic followed by a space and nothing else is not a line.
    return !line->fields.empty();
}

// The last " sig=" is the real one when the signature ends the line, as writeLocked writes it. A
// space or '=' inside a value is escaped, so no value can contain this text. Without a sig field
// the result is empty.
std::string SignedPart(const std::string& text) {
    size_t at = text.rfind(" sig=");
    return at == std::string::npos ? std::string() : text.substr(0, at);
}

// Lower case matters: hashes are compared as strings elsewhere, as when an exported copy is
// checked against its manifest line.
std::string ToHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// An empty text succeeds with no bytes, and a failure can leave the bytes decoded so far, so a
// caller that needs a fixed length must check it, as VerifyText does.
bool FromHex(const std::string& hex, std::vector<uint8_t>* out) {
    out->clear();
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

std::string Sha256Hex(const std::string& bytes) {
    initSodium();
    uint8_t h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return ToHex(h, sizeof h);
}

// Hashes from offset 0 with pread, so the descriptor's own position neither matters nor moves. A
// read error gives an empty string, which equals no real hash, and size is then left as it was.
std::string Sha256Descriptor(int fd, uint64_t* size) {
    initSodium();
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        crypto_hash_sha256_update(&st, buf.data(), size_t(n));
        // The running total is also the next read's offset, so size is the count of bytes hashed,
        // not what the file system reports.
        total += uint64_t(n);
    }
    uint8_t h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, h);
    if (size)
        *size = total;
    return ToHex(h, sizeof h);
}

// A link as the last part of the path is refused, and O_NONBLOCK keeps the open from waiting on a
// FIFO that nobody writes to. A file that cannot be opened gives an empty hash and leaves size
// alone.
std::string Sha256File(const std::string& path, uint64_t* size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string hash = Sha256Descriptor(fd, size);
    ::close(fd);
    return hash;
}

// The first that is set and not empty decides: LUMARECTIX_SETTINGS_DIR as it is, then
// XDG_CONFIG_HOME, then HOME, then the current folder. ExportRange loads its signing key from here
// too, so it must run with the same user and environment as the recorder.
std::string DefaultKeyPath() {
    const char* dir = std::getenv("LUMARECTIX_SETTINGS_DIR");
    std::string base;
    if (dir && *dir) {
        base = dir;
        // Trailing slashes go, but a lone "/" stays.
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
    } else {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        if (xdg && *xdg)
            base = std::string(xdg) + "/LumarectixRec";
        else
            base = std::string(home && *home ? home : ".") + "/.config/LumarectixRec";
    }
    return base + "/recorder-key.ed25519";
}

// Failure is reported in key.error, with the secret and public key left unfilled. The checks are
// made on the open descriptor, so the file that was checked is the one that is read.
SigningKey LoadKey(const std::string& path) {
    SigningKey key;
    if (!initSodium()) {
        key.error = "libsodium could not be initialised";
        return key;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        key.error = "cannot open the key " + path + ": " + std::strerror(errno);
        return key;
    }
    struct stat st;
    std::string data;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        key.error = "the key " + path + " is not a regular file";
    } else if (st.st_uid != geteuid()) {
        key.error = "the key " + path + " belongs to another user";
    } else if (st.st_mode & 077) {
        // Any permission bit for group or others refuses the key: 0640 & 077 is 040, while 0600 &
        // 077 is 0.
        key.error = "the key " + path + " is open to other users (mode must be 0600)";
    } else if (!readWhole(fd, &data) || data.size() != crypto_sign_SECRETKEYBYTES) {
        key.error = "the key " + path + " is not an Ed25519 key";
    }
    ::close(fd);
    if (!key.error.empty()) {
        // The buffer may hold secret bytes even when the length was wrong, so it is wiped on this
        // path as well.
        sodium_memzero(data.data(), data.size());
        return key;
    }
    key.secret.assign(data.begin(), data.end());
    sodium_memzero(data.data(), data.size());
    key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    // The public key is taken from the secret one, so the file needs to hold only the secret key.
    crypto_sign_ed25519_sk_to_pk(key.publicKey.data(), key.secret.data());
    return key;
}

namespace {

// mkdir -p with 0700 for the folders it creates.
void makeFolders(const std::string& folder) {
    // Tries each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and then
    // "/a/b". A failed mkdir, as for a folder that exists, is passed over; opening the key file
    // afterwards shows whether the folder is there.
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/')
            ::mkdir(folder.substr(0, pos).c_str(), 0700);
    }
}

}  // namespace

// Creates a key only when nothing at all has the name. lstat also finds a link that points
// nowhere, and that case, like an error other than ENOENT, goes to LoadKey to be reported rather
// than covered by a new key.
SigningKey LoadOrCreateKey(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return LoadKey(path);
    if (!initSodium()) {
        SigningKey key;
        key.error = "libsodium could not be initialised";
        return key;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeFolders(path.substr(0, slash));
    // Written under a private name, then linked into place: a key that appeared meanwhile (a
    // second program starting) is never replaced, and a half-written key is never seen.
    std::string tmp = path + ".new." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SigningKey key;
        key.error = "cannot create the key " + path + ": " + std::strerror(errno);
        return key;
    }
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The mode given to open is cut by the umask; fchmod makes it exactly 0600. The fsync comes
    // before the link, so the final name never refers to a key not yet on disk.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, reinterpret_cast<char*>(sk), sizeof sk) &&
              fsync(fd) == 0;
    sodium_memzero(sk, sizeof sk);
    ::close(fd);
    if (ok)
        ::link(tmp.c_str(), path.c_str());  // EEXIST: the other program's key is the key
    ::unlink(tmp.c_str());
    if (slash != std::string::npos) {
        // Syncing the folder makes the new name itself survive a crash. For a path such as "/key"
        // slash is 0, and the folder opened is "/".
        int dfd = ::open(path.substr(0, slash ? slash : 1).c_str(), O_RDONLY | O_DIRECTORY);
        if (dfd >= 0) {
            fsync(dfd);
            ::close(dfd);
        }
    }
    // Read back from the path, so the caller gets the key that won when two programs started
    // together, and it has passed LoadKey's checks.
    return LoadKey(path);
}

// The first 32 hex digits of the key's SHA-256, 128 bits, in eight groups of four joined by
// colons.
std::string KeyFingerprint(const std::vector<uint8_t>& publicKey) {
    std::string h = Sha256Hex(std::string(publicKey.begin(), publicKey.end()));
    std::string out;
    for (size_t i = 0; i < 32; i += 4) {
        if (i)
            out += ':';
        out += h.substr(i, 4);
    }
    return out;
}

// An empty result means that nothing was signed; writeLocked turns it into "sig=-", which
// VerifyText rejects because it is not hex.
std::string SignText(const SigningKey& key, const std::string& text) {
    if (!key.valid() || !initSodium())
        return {};
    uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         key.secret.data());
    return ToHex(sig, sizeof sig);
}

bool VerifyText(const std::vector<uint8_t>& publicKey, const std::string& text,
                const std::string& sigHex) {
    // Both lengths are checked first because libsodium reads a fixed number of bytes from each
    // pointer.
    std::vector<uint8_t> sig;
    if (!initSodium() || publicKey.size() != crypto_sign_PUBLICKEYBYTES || !FromHex(sigHex, &sig) ||
        sig.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                       text.size(), publicKey.data()) == 0;
}

ManifestText ReadManifest(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    std::string data;
    const bool read = readWhole(fd, &data);
    ::close(fd);
    ManifestText out = SplitManifest(data);
    // SplitManifest sets exists to true for whatever it is given, so the outcome of the read must
    // be put in after it. A read that broke off keeps its lines but does not count as a manifest.
    out.exists = read;
    return out;
}

// Only text ended by a newline is a line: "a\nb\nc" gives the lines "a" and "b" and the tail "c".
// Empty data gives no lines and an empty tail.
ManifestText SplitManifest(const std::string& data) {
    ManifestText out;
    out.exists = true;
    size_t pos = 0;
    for (;;) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos)
            break;
        out.lines.push_back(data.substr(pos, nl - pos));
        pos = nl + 1;
    }
    out.tornTail = data.substr(pos);
    return out;
}

ManifestWriter::~ManifestWriter() {
    close();
}

bool ManifestWriter::isOpen() const {
    std::lock_guard<std::mutex> g(lock_);
    return fd_ >= 0;
}

std::string ManifestWriter::folder() const {
    std::lock_guard<std::mutex> g(lock_);
    return folder_;
}

// May be called more than once, as the descriptors are set to -1. Afterwards append returns false
// until open succeeds again.
void ManifestWriter::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ >= 0)
        ::close(fd_);
    if (dirFd_ >= 0)
        ::close(dirFd_);
    fd_ = dirFd_ = -1;
    folder_.clear();
}

// Continues the chain found in the folder or starts a new one. It works out the next seq, the last
// line's hash and the key in force, then writes what is due in this order: a first line or a key
// change, then the torn record, so that the torn record is signed by the key already announced.
bool ManifestWriter::open(const std::string& folder, const SigningKey& key, int64_t nowMs) {
    std::lock_guard<std::mutex> g(lock_);
    // Closed here by hand: close() takes lock_, which this method already holds and which cannot
    // be taken twice.
    if (fd_ >= 0)
        ::close(fd_);
    if (dirFd_ >= 0)
        ::close(dirFd_);
    fd_ = dirFd_ = -1;
    std::string dir = folder.empty() ? std::string("./") : folder;
    if (dir.back() != '/')
        dir += '/';
    const std::string path = dir + kManifestName;
    error_.clear();
    auto fail = [&](const std::string& why) {
        error_ = why;
        if (fd_ >= 0)
            ::close(fd_);
        if (dirFd_ >= 0)
            ::close(dirFd_);
        fd_ = dirFd_ = -1;
        return false;
    };
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0)
        return fail("cannot open the folder " + dir + ": " + std::strerror(errno));
    // Made new where there is none; an existing one is opened as it is, never through a link.
    fd_ = ::openat(dirFd_, kManifestName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // O_NONBLOCK keeps a FIFO of this name from holding up the open; the regular-file test below
    // then refuses it.
    if (fd_ < 0 && errno == EEXIST)
        fd_ = ::openat(dirFd_, kManifestName, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0)
        return fail("cannot open the manifest " + path + ": " +
                    (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno)));
    std::string data;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("the manifest " + path + " is not a regular file");
    if (st.st_uid != geteuid())
        return fail("the manifest " + path + " belongs to another user");
    if (!readWhole(fd_, &data))
        return fail("cannot read the manifest " + path + ": " + std::strerror(errno));
    folder_ = dir;
    key_ = key;
    // goodEnd is the offset just after the last newline. For "a\nb\nc" it is 4 and torn is "c";
    // with no newline at all it is 0 and everything is torn.
    size_t lastNl = data.rfind('\n');
    size_t goodEnd = lastNl == std::string::npos ? 0 : lastNl + 1;
    std::string torn = data.substr(goodEnd);
    if (!torn.empty()) {
        // The rest of a line a crash cut short: it is taken out of the chain (never completed,
        // never signed over) and recorded with its hash.
        if (ftruncate(fd_, off_t(goodEnd)) != 0 || fsync(fd_) != 0)
            return fail("cannot write the manifest " + path + ": " + std::strerror(errno));
    }
    std::string lastLine, firstKey;
    nextSeq_ = 0;
    prevHash_ = kZeroHash;
    if (goodEnd > 0) {
        // The search starts before the newline that ends the last line. With "a\nb\n" goodEnd is
        // 4, the newline before is at 1, start becomes 2 and the line is "b", hashed without its
        // newline as writeLocked does.
        size_t start = goodEnd >= 2 ? data.rfind('\n', goodEnd - 2) : std::string::npos;
        start = start == std::string::npos ? 0 : start + 1;
        lastLine = data.substr(start, goodEnd - 1 - start);
        prevHash_ = Sha256Hex(lastLine);
        // The next line follows the last one's seq; a last line that does not parse (the
        // verifier names it) is counted as a line.
        ManifestLine parsed;
        const int64_t lines = int64_t(std::count(data.begin(), data.begin() + goodEnd, '\n'));
        // A last line with seq=7 gives 8. With three lines and no usable seq in the last, the
        // fallback is 2 and the next is 3.
        nextSeq_ = ParseLine(lastLine, &parsed) ? parsed.getInt("seq", lines - 1) + 1 : lines;
        // The key that signs from here: line 0's, or the last ev=key line's.
        size_t pos = 0;
        while (pos < goodEnd) {
            size_t nl = data.find('\n', pos);
            ManifestLine l;
            if (ParseLine(data.substr(pos, nl - pos), &l) &&
                (l.get("ev") == "manifest" || l.get("ev") == "key"))
                firstKey = l.get("key");
            pos = nl + 1;
        }
    }
    ::lseek(fd_, 0, SEEK_END);
    const std::string ourKey = key.valid() ? ToHex(key.publicKey.data(), 32) : "";
    // Also reached when the file held nothing but a torn line: the first line is then written anew
    // and the torn record follows it.
    if (goodEnd == 0) {
        ManifestLine first;
        first.set("ev", "manifest");
        first.set("version", 1);
        // Without a valid key the manifest is still begun, with "-" here. A later open with a key
        // finds "-" in force and writes a key line.
        first.set("key", ourKey.empty() ? "-" : ourKey);
        first.set("fpr", key.valid() ? KeyFingerprint(key.publicKey) : "-");
        // The machine it was begun on: a hash of its machine id (the id itself stays private)
        // and its host name.
        std::string machineId;
        if (int m = ::open("/etc/machine-id", O_RDONLY | O_CLOEXEC); m >= 0) {
            readWhole(m, &machineId);
            ::close(m);
        }
        while (!machineId.empty() && (machineId.back() == '\n' || machineId.back() == ' '))
            machineId.pop_back();
        first.set("machine", machineId.empty() ? "-" : Sha256Hex("lumarectix:" + machineId));
        // Zeroed and filled to one byte less than its size, so the name stays terminated even if
        // it is cut.
        char host[256] = {};
        first.set("host", gethostname(host, sizeof host - 1) == 0 && *host ? host : "-");
        if (!writeLocked(first, nowMs))
            return false;
        // Makes the new file's entry in the folder durable, not just its content.
        fsync(dirFd_);
    } else if (!ourKey.empty() && firstKey != ourKey) {
        // Written when the key differs from the one in force. The line is signed with the new key
        // and names the old one in previous=; pickFiles switches to the key it announces before
        // checking later lines.
        ManifestLine k;
        k.set("ev", "key");
        k.set("key", ourKey);
        k.set("fpr", KeyFingerprint(key.publicKey));
        k.set("previous", firstKey.empty() ? "-" : firstKey);
        if (!writeLocked(k, nowMs))
            return false;
    }
    if (!torn.empty()) {
        ManifestLine t;
        t.set("ev", "torn");
        t.set("bytes", int64_t(torn.size()));
        t.set("sha256", Sha256Hex(torn));
        if (!writeLocked(t, nowMs))
            return false;
    }
    return true;
}

// Returns false when no manifest is open, and error() is then not changed by this call.
bool ManifestWriter::append(ManifestLine line, int64_t nowMs) {
    std::lock_guard<std::mutex> g(lock_);
    if (fd_ < 0)
        return false;
    return writeLocked(std::move(line), nowMs);
}

std::string ManifestWriter::error() const {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

// The caller must hold lock_. Adds seq, ev and at before the line's own fields and prev and sig
// after them, and reports success only once the line is synced to disk.
bool ManifestWriter::writeLocked(ManifestLine line, int64_t nowMs) {
    ManifestLine full;
    full.set("seq", nextSeq_);
    full.set("ev", line.get("ev"));
    full.set("at", FormatUtc(nowMs));
    for (const auto& f : line.fields) {
        if (f.first != "ev")
            full.set(f.first, f.second);
    }
    // An unsigned line says why inside the text, so the reason is covered by the next line's prev=
    // hash.
    if (!key_.valid())
        full.set("nosig", key_.error.empty() ? "no key" : key_.error);
    full.set("prev", prevHash_);
    std::string text = FormatLine(full);
    // The signature covers the text up to but not including " sig=", the same part that SignedPart
    // cuts out for checking.
    std::string sig = SignText(key_, text);
    text += " sig=" + (sig.empty() ? std::string("-") : sig);
    std::string withNl = text + "\n";
    // The end of the file before the write, kept so that a failed write can be cut back to it.
    off_t before = ::lseek(fd_, 0, SEEK_END);
    if (!WriteAll(fd_, withNl.data(), withNl.size()) || fsync(fd_) != 0) {
        error_ = std::string("cannot write the manifest: ") + std::strerror(errno);
        // Whatever part reached the file is taken back, so the next line follows a whole one.
        if (before >= 0 && ftruncate(fd_, before) == 0)
            fsync(fd_);
        return false;
    }
    if (dirFd_ >= 0)
        fsync(dirFd_);
    error_.clear();
    // Moved on only after success, so a line tried again after a failure takes the same seq and
    // prev. The hash covers the whole text with its sig but without the newline, as open computes
    // it when it reads the file back.
    nextSeq_++;
    prevHash_ = Sha256Hex(text);
    return true;
}

}  // namespace lx
