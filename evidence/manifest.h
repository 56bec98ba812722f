// The recording folder's manifest: one append-only text file ("manifest.txt", ignored by the
// folder scan and the retention, whose names are the recording form only) with one line per
// event, each line signed and chained to the one before it.
//
// A line is "LXM1" followed by space-separated key=value fields and ends with a newline:
//
//   LXM1 seq=4 ev=file at=2026-12-18T20:55:01.120Z name=00003-20261218215500.wmv ...
//        prev=<sha-256 of the previous line, hex> sig=<ed25519 signature, hex>
//
// seq counts lines from 0; prev is the SHA-256 of the previous line's text (without its
// newline; 64 zeros on line 0); sig signs every byte of the line before " sig=". Values are
// printable ASCII without spaces: a space, '%', '=' and any byte outside 0x21..0x7e are written
// as %XX. Line 0 is "ev=manifest" and carries the recorder's public key (key=, hex), its
// fingerprint (fpr=), and the machine it was begun on (machine=, SHA-256 of "lumarectix:" and
// /etc/machine-id; host=, its host name); a later "ev=key" line names a different key that signs from there on.
// A line the recorder could not sign carries "sig=-" and the reason (nosig=).
//
// Events (ev=): manifest, key, start, open, file, stop, repair, adopt, mismatch, expire,
// removed, lowdisk, clockstep, zonechange, devicelost, writefail, torn. Their fields are listed
// in the README.
//
// Every line reaches the disk before append() returns: written with one write(), then fsync of
// the file and of its folder. A crash during the write leaves at most one torn last line (no
// newline); ManifestWriter::open cuts such a tail off and records it in an "ev=torn" line, so a
// torn line is never taken for a valid one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lx {

constexpr char kManifestName[] = "manifest.txt";
constexpr char kLineMagic[] = "LXM1";

// The fields of one line, in order.
struct ManifestLine {
    std::vector<std::pair<std::string, std::string>> fields;

    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, int64_t value) { set(key, std::to_string(value)); }
    // The value of key, or fallback when missing.
    std::string get(const std::string& key, const std::string& fallback = {}) const;
    int64_t getInt(const std::string& key, int64_t fallback = -1) const;
    bool has(const std::string& key) const;
};

// "LXM1 k=v k=v ..." (no newline), values escaped.
std::string FormatLine(const ManifestLine& line);
// Parses a line (without its newline). False when it is not of the form above.
bool ParseLine(const std::string& text, ManifestLine* line);
// The part of a line that its signature covers: everything before " sig=". Empty when the line
// has no signature field.
std::string SignedPart(const std::string& text);

std::string ToHex(const uint8_t* data, size_t size);
bool FromHex(const std::string& hex, std::vector<uint8_t>* out);
// SHA-256 of bytes, as 64 hex digits.
std::string Sha256Hex(const std::string& bytes);
// SHA-256 of a file's content, as 64 hex digits; its size in *size. Empty when unreadable.
std::string Sha256File(const std::string& path, uint64_t* size = nullptr);
// The same of an open file, read from its start with pread (its offset is left as it is).
std::string Sha256Descriptor(int fd, uint64_t* size = nullptr);
// "2026-12-18T20:55:01.120Z".
std::string FormatUtc(int64_t unixMs);
// Local time of unixMs in the process's zone: "2026-12-18T21:55:01.120+01:00", the zone's
// abbreviation in *zone and its offset from UTC in seconds in *offsetSec.
std::string FormatLocal(int64_t unixMs, std::string* zone = nullptr, int* offsetSec = nullptr);
// Parses FormatUtc's form back; also accepts "+hh:mm" offsets. -1 when malformed.
int64_t ParseUtcMs(const std::string& text);

// The recorder's Ed25519 key.
struct SigningKey {
    std::vector<uint8_t> secret;     // 64 bytes (libsodium's form); empty when none
    std::vector<uint8_t> publicKey;  // 32 bytes
    std::string error;               // why there is no key
    bool valid() const { return secret.size() == 64 && publicKey.size() == 32; }
};

// The key file in the settings folder: $LUMARECTIX_SETTINGS_DIR/recorder-key.ed25519, else
// $XDG_CONFIG_HOME (or ~/.config)/LumarectixRec/recorder-key.ed25519.
std::string DefaultKeyPath();
// Loads the key at path, creating it (folder 0700, file 0600, never overwriting one that
// exists) when there is none. A key file that is not a regular file owned by this user, is
// readable or writable by others, or is not 64 bytes is refused, never repaired: the result
// then has no key and error says why. The secret is never printed.
SigningKey LoadOrCreateKey(const std::string& path);
// Loads without creating.
SigningKey LoadKey(const std::string& path);
// First 16 bytes of the public key's SHA-256, hex in groups of four: "1a2b:3c4d:...".
std::string KeyFingerprint(const std::vector<uint8_t>& publicKey);

// Signature of text (hex), "" without a valid key.
std::string SignText(const SigningKey& key, const std::string& text);
bool VerifyText(const std::vector<uint8_t>& publicKey, const std::string& text,
                const std::string& sigHex);

// Appends signed, chained lines to one folder's manifest. Thread-safe.
class ManifestWriter {
public:
    ManifestWriter() = default;
    ~ManifestWriter();
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;

    // Opens (creating) folder's manifest for appending, signing with key (which may be
    // invalid: the lines then say why they are not signed). A torn last line is cut off and
    // recorded; an empty manifest gets its line 0; a manifest of another key gets an "ev=key"
    // line. nowMs stamps those lines. False when the file cannot be opened or written.
    // The manifest is made new, or opened without following a link; one that is not a regular
    // file of this user is refused (error() says why).
    bool open(const std::string& folder, const SigningKey& key, int64_t nowMs);
    std::string error() const;  // why the last open or append failed; empty after a success
    bool isOpen() const;
    std::string folder() const;
    // Adds seq, at, prev and sig and writes the line durably. False when the write failed (the
    // line is then not in the chain).
    bool append(ManifestLine line, int64_t nowMs);
    void close();

private:
    bool writeLocked(ManifestLine line, int64_t nowMs);

    mutable std::mutex lock_;
    int fd_ = -1;
    int dirFd_ = -1;
    std::string folder_;
    SigningKey key_;
    int64_t nextSeq_ = 0;
    std::string prevHash_;
    std::string error_;
};

// The manifest's lines as stored: complete lines (without newlines) and the torn tail, if any.
struct ManifestText {
    std::vector<std::string> lines;
    std::string tornTail;  // bytes after the last newline
    bool exists = false;
};
ManifestText ReadManifest(const std::string& path);
// A manifest's bytes (read from elsewhere, a bucket) into its lines and torn tail.
ManifestText SplitManifest(const std::string& bytes);

}  // namespace lx
