// A recording into the bucket, resumable part by part.
#include "archive/archive_upload.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/hex.h"

namespace lx {

namespace {

// Reads exactly size bytes at offset, retrying short reads and interruptions.
bool ReadAt(int fd, int64_t offset, uint8_t* into, size_t size) {
    // pread takes its own offset and leaves the descriptor's position alone. End of file before
    // size bytes is a failure too, so a file cut short after its size was taken is not sent with
    // old buffer bytes at its end.
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, into + done, size - done, offset + int64_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

// Only a 403 sets authFailed, which sends the queue straight to its longest backoff; permanent
// stays false, so whatever fails through here is tried again.
ArchiveUploadResult Fail(const std::string& what, const S3Response& response) {
    ArchiveUploadResult r;
    r.error = what + ": " + response.describe();
    r.authFailed = response.status == 403;
    return r;
}

}  // namespace

ArchiveUploadResult ArchiveUpload(const S3Target& target, const std::string& path,
                                  const std::string& key, const ArchiveUploadOptions& options,
                                  const std::string& expectedSha256) {
    ArchiveUploadResult result;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        result.error = "cannot open " + path + ": " + strerror(errno);
        // O_NOFOLLOW turns a symbolic link into ELOOP. These two make the queue give the job up;
        // other causes, such as running out of descriptors, are left to a retry.
        result.permanent = errno == ENOENT || errno == ELOOP;
        return result;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        result.error = path + " is not a regular file";
        result.permanent = true;
        return result;
    }
    // The size is fixed here: bytes appended afterwards are neither hashed nor sent.
    const int64_t size = st.st_size;
    const int64_t partBytes = std::max<int64_t>(options.partBytes, 5 << 20);
    crypto_hash_sha256_state whole;
    crypto_hash_sha256_init(&whole);
    std::vector<uint8_t> buffer(size_t(std::min(size, partBytes)));

    // Closes the descriptor on the way out; from here on a plain return would leak it.
    auto finish = [&](ArchiveUploadResult r) {
        close(fd);
        return r;
    };
    // Whether what was read is what was recorded; the result says why not.
    auto changed = [&](ArchiveUploadResult* r) {
        if (expectedSha256.empty())
            return false;
        unsigned char digest[crypto_hash_sha256_BYTES];
        // Final ends the hash state, so changed can be called once per upload, and only after the
        // last update.
        crypto_hash_sha256_final(&whole, digest);
        if (ToHex(digest, sizeof digest) == expectedSha256)
            return false;
        r->error = path + " no longer holds the bytes that were recorded (SHA-256 differs); " +
                   key + " was not stored";
        r->permanent = true;
        return true;
    };

    if (size <= partBytes) {
        if (size > 0 && !ReadAt(fd, 0, buffer.data(), size_t(size))) {
            result.error = "cannot read " + path + ": " + strerror(errno);
            return finish(result);
        }
        // The hash is compared before the PUT, because a PUT that succeeds makes the object
        // visible at once, with no later step at which to withdraw it.
        crypto_hash_sha256_update(&whole, buffer.data(), size_t(size));
        if (changed(&result))
            return finish(result);
        S3Response put = S3PutObject(target, key, buffer.data(), size_t(size), options.retention);
        if (!put.ok())
            return finish(Fail("PUT " + key, put));
        result.ok = true;
        result.etag = put.header("etag");
        result.versionId = put.header("x-amz-version-id");
        result.size = size;
        return finish(result);
    }

    // An upload of this key already under way (this process, or one that died) is resumed.
    std::vector<std::string> uploads;
    S3Response listed = S3ListMultipartUploads(target, key, &uploads);
    if (!listed.ok())
        return finish(Fail("listing the uploads of " + key, listed));
    std::string uploadId;
    std::vector<S3Part> stored;
    if (!uploads.empty()) {
        // The last upload listed is continued. Its stored parts are only candidates: the loop
        // below compares each with the file before counting it as sent.
        uploadId = uploads.back();
        S3Response parts = S3ListParts(target, key, uploadId, &stored);
        if (!parts.ok())
            return finish(Fail("listing the parts of " + key, parts));
    } else {
        S3Response created = S3CreateMultipart(target, key, options.retention, &uploadId);
        if (!created.ok() || uploadId.empty())
            return finish(Fail("starting " + key, created));
    }

    std::vector<S3Part> parts;
    // Part numbers start at 1. A file of 12 MiB with parts of 5 MiB gives part 1 at offset 0, part
    // 2 at 5 MiB and part 3 at 10 MiB with the remaining 2 MiB.
    for (int64_t offset = 0, number = 1; offset < size; offset += partBytes, ++number) {
        size_t length = size_t(std::min(partBytes, size - offset));
        if (!ReadAt(fd, offset, buffer.data(), length)) {
            result.error = "cannot read " + path + ": " + strerror(errno);
            return finish(result);
        }
        // Parts the service already has are read and hashed as well: the digest must cover the
        // whole file, and the MD5 is what decides whether the stored part can stay.
        crypto_hash_sha256_update(&whole, buffer.data(), length);
        std::string md5 = Md5Hex(buffer.data(), length);
        S3Part part{int(number), md5, int64_t(length)};
        bool have = false;
        // Number, MD5 and size must all agree. Parts cut with another partBytes do not match and
        // are sent again under the same number, which replaces what the service held.
        for (const S3Part& s : stored) {
            if (s.number == part.number && s.etag == md5 && s.size == part.size)
                have = true;
        }
        if (have) {
            ++result.partsReused;
        } else {
            std::string etag;
            S3Response sent =
                S3UploadPart(target, key, uploadId, part.number, buffer.data(), length, &etag);
            if (!sent.ok())
                return finish(Fail("part " + std::to_string(number) + " of " + key, sent));
            if (etag != md5) {
                result.error = "part " + std::to_string(number) + " of " + key +
                               ": the service stored other bytes (ETag " + etag + ", MD5 " + md5 +
                               ")";
                return finish(result);
            }
            ++result.partsSent;
        }
        // The MD5 computed here equals the service's ETag in both branches, so the list can be
        // handed to the completion as it is, already in ascending order.
        parts.push_back(part);
    }
    // No object exists until the completion, so a changed file can still be held back here. The
    // abort discards the stored parts, and its answer is not needed: the result is a permanent
    // failure either way.
    if (changed(&result)) {
        S3AbortMultipart(target, key, uploadId);
        return finish(result);
    }
    S3Response done = S3CompleteMultipart(target, key, uploadId, parts);
    if (!done.ok())
        return finish(Fail("completing " + key, done));
    result.etag = XmlValue(done.body, "ETag");
    result.versionId = done.header("x-amz-version-id");
    result.size = size;
    // Some services (Ceph's gateway among them) store a multipart object without the retention
    // its start asked for: set it on the version now, and check it took.
    if (!options.retention.mode.empty()) {
        S3ObjectInfo info;
        // Without a version id HEAD reads the current version, which also supplies the id when the
        // completion's answer had no such header.
        S3Response head = S3HeadObject(target, key, &info);
        if (!head.ok())
            return finish(Fail("reading back " + key, head));
        if (result.versionId.empty())
            result.versionId = info.versionId;
        if (info.lockMode.empty()) {
            S3Response set = S3PutRetention(target, key, result.versionId, options.retention);
            if (!set.ok())
                return finish(Fail("setting the retention of " + key, set));
        }
    }
    result.ok = true;
    return finish(result);
}

ArchiveUploadResult ArchiveUploadLines(const S3Target& target, const std::string& path,
                                       const std::string& key, const S3Retention& retention) {
    ArchiveUploadResult result;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Unlike in ArchiveUpload, a missing file is not marked permanent here, so the queue keeps the
    // job and tries again.
    if (fd < 0) {
        result.error = "cannot open " + path + ": " + strerror(errno);
        return result;
    }
    std::string text;
    char chunk[65536];
    ssize_t got;
    // An interrupted read goes round again with nothing appended; 0 ends the loop at the end of
    // the file, and another error ends it with got negative.
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0)
            text.append(chunk, size_t(got));
    }
    const bool readFailed = got < 0;
    close(fd);
    if (readFailed) {
        result.error = "cannot read " + path + ": " + strerror(errno);
        return result;
    }
    // A line still being written is cut off: "a\nb\nc" has its last newline at index 3 and is
    // resized to 4, leaving "a\nb\n". Text without a newline becomes an empty object.
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    S3Response put = S3PutObject(target, key, reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size(), retention);
    if (!put.ok())
        return Fail("PUT " + key, put);
    result.ok = true;
    result.etag = put.header("etag");
    result.versionId = put.header("x-amz-version-id");
    result.size = int64_t(text.size());
    return result;
}

}  // namespace lx
