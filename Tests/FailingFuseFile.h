// A file served by this process over FUSE, its bytes those of a backing file,
// whose reads fail with EIO wherever they touch one of the given byte ranges,
// as a failing medium answers a read across a bad spot. Attached to a loop
// device it makes a block device with bad sectors where the test wants them.
// Needs root and /dev/fuse: ready() says whether it is mounted.
//
// It is mounted on a regular file (a FUSE root may be a file), served by a
// thread of its own, and unmounted and stopped with the object.
#pragma once

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SovantaCore/DiskSource.h"

namespace sovanta::test {

class FailingFuseFile {
public:
    FailingFuseFile(const std::filesystem::path& backing, const std::filesystem::path& mountPoint,
                    std::vector<ByteRange> bad)
        : mountPoint_(mountPoint), bad_(std::move(bad)) {
        backing_ = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (backing_ < 0 || ::fstat(backing_, &st) != 0) return;
        size_ = static_cast<uint64_t>(st.st_size);
        fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse_ < 0) return;
        { int touch = ::open(mountPoint.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); if (touch >= 0) ::close(touch); }
        const std::string options = "fd=" + std::to_string(fuse_) +
                                    ",rootmode=100444,user_id=0,group_id=0,allow_other,default_permissions";
        if (::mount("sovanta-test", mountPoint.c_str(), "fuse.sovanta-test", MS_NOSUID | MS_NODEV | MS_RDONLY,
                    options.c_str()) != 0)
            return;
        mounted_ = true;
        server_ = std::thread([this] { serve(); });
    }
    ~FailingFuseFile() {
        if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
        stop_ = true;
        if (server_.joinable()) server_.join();
        if (fuse_ >= 0) ::close(fuse_);
        if (backing_ >= 0) ::close(backing_);
    }
    FailingFuseFile(const FailingFuseFile&) = delete;
    FailingFuseFile& operator=(const FailingFuseFile&) = delete;

    bool ready() const { return mounted_; }
    // From now on no request is taken up, as on a file system whose server
    // has stalled: whatever touches the file waits, and a waiting request
    // stays the kernel's, so that only a fatal signal ends the wait.
    // Returns once the server takes up no more.
    void stall() {
        stalled_ = true;
        while (mounted_ && !idle_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Whether a request waits to be taken up.
    bool requestWaiting() const {
        pollfd p{fuse_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }
    // The number of read requests that failed.
    int failedReads() const { return failedReads_; }

private:
    void serve() {
        std::vector<uint8_t> request(FUSE_MIN_READ_BUFFER + (1 << 20));
        std::vector<uint8_t> data(1 << 20);
        while (!stop_) {
            if (stalled_) {
                idle_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{fuse_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t got = ::read(fuse_, request.data(), request.size());
            if (got < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
            fuse_in_header in;
            std::memcpy(&in, request.data(), sizeof in);
            const uint8_t* body = request.data() + sizeof in;
            switch (in.opcode) {
                case FUSE_INIT: {
                    fuse_init_in init;
                    std::memcpy(&init, body, sizeof init);
                    fuse_init_out out{};
                    out.major = FUSE_KERNEL_VERSION;
                    out.minor = FUSE_KERNEL_MINOR_VERSION;
                    out.max_readahead = init.max_readahead;
                    out.max_write = 1 << 20;
                    out.max_pages = 256;
                    out.flags = FUSE_MAX_PAGES;
                    reply(in, 0, &out, sizeof out);
                    break;
                }
                case FUSE_GETATTR: {
                    fuse_attr_out out{};
                    out.attr_valid = 60;
                    out.attr.ino = 1;
                    out.attr.size = size_;
                    out.attr.blocks = (size_ + 511) / 512;
                    out.attr.mode = S_IFREG | 0444;
                    out.attr.nlink = 1;
                    out.attr.blksize = 4096;
                    reply(in, 0, &out, sizeof out);
                    break;
                }
                case FUSE_OPEN: {
                    fuse_open_out out{};
                    out.fh = 1;
                    reply(in, 0, &out, sizeof out);
                    break;
                }
                case FUSE_READ: {
                    fuse_read_in read;
                    std::memcpy(&read, body, sizeof read);
                    const uint64_t end = read.offset + read.size;
                    bool fails = false;
                    for (const auto& range : bad_) fails = fails || (range.lower < end && read.offset < range.upper);
                    if (fails) {
                        ++failedReads_;
                        reply(in, -EIO, nullptr, 0);
                        break;
                    }
                    size_t length = std::min<size_t>(read.size, data.size());
                    ssize_t n = ::pread(backing_, data.data(), length, static_cast<off_t>(read.offset));
                    reply(in, n < 0 ? -EIO : 0, data.data(), n < 0 ? 0 : static_cast<size_t>(n));
                    break;
                }
                case FUSE_RELEASE:
                case FUSE_FLUSH:
                case FUSE_DESTROY: reply(in, 0, nullptr, 0); break;
                case FUSE_FORGET:
                case FUSE_BATCH_FORGET:
                case FUSE_INTERRUPT: break;
                default: reply(in, -ENOSYS, nullptr, 0); break;
            }
        }
    }
    void reply(const fuse_in_header& in, int error, const void* body, size_t length) {
        fuse_out_header out{};
        out.len = static_cast<uint32_t>(sizeof out + length);
        out.error = error;
        out.unique = in.unique;
        std::vector<uint8_t> message(sizeof out + length);
        std::memcpy(message.data(), &out, sizeof out);
        if (length > 0) std::memcpy(message.data() + sizeof out, body, length);
        (void)!::write(fuse_, message.data(), message.size());
    }

    std::filesystem::path mountPoint_;
    std::vector<ByteRange> bad_;
    int backing_ = -1;
    int fuse_ = -1;
    uint64_t size_ = 0;
    bool mounted_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> failedReads_{0};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> idle_{false};
    std::thread server_;
};

}  // namespace sovanta::test
