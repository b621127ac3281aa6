// Whole-file reads and replacements over POSIX calls, or the Windows ones.
#include "file_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Reads whole files and writes them so that their contents are flushed to disk before success is
// reported. A replacement goes to a .tmp file beside the target, is flushed, and is then renamed
// over it, so a reader finds the old contents or the new, not a mixture. Creating a private file
// instead refuses a path that exists. Failures return false with a reason; this helper builds it
// from errno, so it must run before another call changes errno.
bool fail(std::string& reason, const std::string& what) {
    reason = what + ": " + strerror(errno);
    return false;
}

#ifndef _WIN32
std::string folder_of(const std::string& path) {
    // "lists/ban.txt" gives "lists", "ban.txt" gives "." and "/ban.txt" gives "/".
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        // A signal may interrupt the call before anything is written; that is retried. A short
        // write just continues with the rest, and a result of 0 counts as failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool sync_folder(const std::string& folder, std::string& reason) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(reason, "cannot open " + folder);
    bool ok = fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a folder
    // close may change errno, and the message below needs the value from fsync.
    int saved = errno;
    close(fd);
    errno = saved;
    return ok || fail(reason, "cannot flush " + folder);
}
#endif

}  // namespace

bool file_read_whole(const std::string& path, std::string& out, std::string& reason, bool* missing) {
    if (missing) *missing = false;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        // Lets a caller tell a file that does not exist from one that cannot be read; false is
        // returned in both cases.
        if (missing) *missing = errno == ENOENT;
        return fail(reason, "cannot read " + path);
    }
    out.clear();
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        out.append(chunk, n);
        // Checked after each chunk, so memory use stays within one chunk of the limit. A file of
        // exactly the limit passes; on failure, out keeps what was read so far.
        if (out.size() > FILE_STORE_MAX_BYTES) {
            fclose(f);
            reason = path + " is larger than " + std::to_string(FILE_STORE_MAX_BYTES >> 20) + " MiB";
            return false;
        }
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, and
    // must be asked before fclose.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) return fail(reason, "cannot read " + path);
    return true;
}

#ifndef _WIN32

bool file_replace_whole(const std::string& path, std::string_view bytes, std::string& reason) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(reason, "cannot write " + temp);
    // The new file keeps the old one's mode, so a host's choice survives.
    struct stat st;
    // The mask drops the file type bits from st_mode. With no old file, the mode stays at the 0600
    // given to open.
    if (stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
    // The flush must come before the rename; otherwise a crash could leave the final name on
    // contents that never reached the disk.
    bool ok = write_all(fd, bytes) && fsync(fd) == 0;
    int saved = errno;
    // close stands first so that it runs even when the write has failed.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        errno = saved ? saved : errno;
        fail(reason, "cannot write " + temp);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        fail(reason, "cannot rename " + temp + " to " + path);
        unlink(temp.c_str());
        return false;
    }
    // The rename itself is made lasting by flushing the folder. If that fails the result is false,
    // although the new contents are already in place.
    return sync_folder(folder_of(path), reason);
}

bool file_create_private(const std::string& path, std::string_view bytes, std::string& reason) {
    // O_EXCL makes the call fail when the path exists, and 0600 applies from the moment of
    // creation, so there is no time at which others may open the file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(reason, "cannot create " + path);
    bool ok = write_all(fd, bytes) && fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        errno = saved;
        fail(reason, "cannot write " + path);
        // Without this, a half-written file would stay behind and O_EXCL would refuse the next
        // attempt.
        unlink(path.c_str());
        return false;
    }
    std::string ignored;
    // A folder that cannot be flushed does not fail the call, since the file itself has been
    // written and flushed.
    sync_folder(folder_of(path), ignored);
    return true;
}

bool file_is_shared(const std::string& path) {
    struct stat st;
    // True when group or others have some permission: 0640 & 077 leaves 040, while 0600 leaves 0.
    // A file that cannot be examined counts as not shared.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

#else

bool file_replace_whole(const std::string& path, std::string_view bytes, std::string& reason) {
    std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f) return fail(reason, "cannot write " + temp);
    // fflush hands the C library's buffer to the system and _commit then forces it to disk, so the
    // order matters.
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fflush(f) == 0 &&
              _commit(_fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        fail(reason, "cannot write " + temp);
        remove(temp.c_str());
        return false;
    }
    // Write-through: the rename is on disk when the call returns.
    if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = "cannot rename " + temp + " to " + path + " (error " + std::to_string(GetLastError()) + ")";
        remove(temp.c_str());
        return false;
    }
    return true;
}

bool file_create_private(const std::string& path, std::string_view bytes, std::string& reason) {
    // CREATE_NEW: never over a file that appeared meanwhile. The folder's
    // access rules decide who may read it.
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = "cannot create " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(h);
    // The handle was opened without sharing, so it must be closed before DeleteFileA can remove
    // the file.
    CloseHandle(h);
    if (!ok) {
        DeleteFileA(path.c_str());
        reason = "cannot write " + path;
        return false;
    }
    return true;
}

bool file_is_shared(const std::string&) {
    return false;
}

#endif
