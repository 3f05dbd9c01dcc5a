// Reading the events of an LMA file in batches.
#include "ionarc/lma_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ionarc {
namespace lma {

FdSource::FdSource(int fd, std::int64_t end, std::size_t capacity) : fd_(fd), end_(end), buf_(capacity) {}

// The caller must have at below end_, as read_slow checks, because a negative remainder would turn
// into a huge unsigned count.
void FdSource::load(std::int64_t at) {
    win_ = at;
    len_ = 0;
    const std::int64_t left = end_ - at;
    const std::size_t want = left < static_cast<std::int64_t>(buf_.size()) ? static_cast<std::size_t>(left)
                                                                           : buf_.size();
    while (len_ < want) {
        // pread may deliver less than asked, so the loop goes on from len_ until the window is
        // full, the file ends or an error comes.
        const ssize_t r = ::pread(fd_, buf_.data() + len_, want - len_, static_cast<off_t>(at + len_));
        if (r < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            break;
        }
        if (r == 0) break;  // the file got shorter: its end is here
        len_ += static_cast<std::size_t>(r);
    }
    // After a read error or an early end, end_ drops to what was read, so later reads stop there.
    if (len_ < want) end_ = at + static_cast<std::int64_t>(len_);
}

// size must not be zero, and a request larger than the buffer comes back short. With 10 bytes
// left, 3 items of 4 bytes want 12 and get 10, so the result is 2 and pos_ moves by 10.
std::size_t FdSource::read_slow(unsigned char*, std::size_t size, std::size_t count, const unsigned char*& data) {
    data = buf_.data();
    if (pos_ >= end_) return 0;
    load(pos_);
    const std::size_t want = size * count;
    const std::size_t got = want < len_ ? want : len_;
    data = buf_.data();
    pos_ += static_cast<std::int64_t>(got);  // a short read consumes what was there, as fread does
    return got / size;
}

BatchFile::~BatchFile() { close(); }

void BatchFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // in_ still holds the old descriptor number, which the system may hand out again, so it is
    // replaced too.
    in_ = FdSource();
}

OpenStatus BatchFile::open(const std::string& path) {
    close();
    OpenStatus status;
    // c_str() would end at the embedded zero and open a different path.
    if (path.find('\0') != std::string::npos) {
        status.kind = OpenStatus::os;
        status.os_error = ENOENT;
        return status;
    }
    // Non-blocking, so that a named pipe cannot hang the open.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        status.kind = OpenStatus::os;
        status.os_error = errno;
        return status;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        status.kind = OpenStatus::not_regular;
        return status;
    }
    const std::int64_t size = static_cast<std::int64_t>(st.st_size);
    const std::size_t window = static_cast<std::size_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(kMinWindow),
                               std::min<std::int64_t>(size, static_cast<std::int64_t>(kMaxWindow))));
    // The header is read through locals, and the members change only once it is good, so a failed
    // open leaves the object closed.
    FdSource in(fd, size, window);
    Header h;
    Error e = read_header(in, h);
    if (e) {
        e.os_error = in.os_error();
        ::close(fd);
        status.kind = OpenStatus::header;
        status.error = e;
        return status;
    }
    fd_ = fd;
    header_ = std::move(h);
    size_ = size;
    pos_ = header_.pos_begin;
    planned_ = 0;
    damaged_ = false;
    damage_ = Error{};
    in_ = std::move(in);
    return status;
}

// Decodes ahead into a NullSink to count the events that fill can deliver; pos_ stays put so that
// fill can decode them again. If the 41st of 100 events is bad, the result is 40 with no damage
// reported, and the next call returns 0 with the stored error. Fill before planning again, since a
// new plan resets planned_.
std::int64_t BatchFile::plan(std::int64_t max_events, Error& damage) {
    damage = Error{};
    planned_ = 0;
    if (fd_ < 0) return 0;
    if (damaged_) {
        damage = damage_;
        return 0;
    }
    Error e = check_event_part(header_);
    std::int64_t n = 0;
    if (!e) {
        in_.seek(pos_, SEEK_SET);
        std::int64_t at = pos_;
        NullSink check;
        const std::int64_t end = size_;
        while (n < max_events && at < end) {
            e = check_event(header_, at);
            if (e) break;
            std::int32_t tag;
            e = decode_event(in_, header_, check, at, tag);
            if (e) break;
            ++n;
        }
    }
    if (e) {
        e.os_error = in_.os_error();
        damaged_ = true;
        damage_ = e;
        if (n == 0) damage = e;
    }
    planned_ = n;
    return n;
}

// outs, clear, tags and offsets belong to the caller: a non-null outs[i] needs room for count *
// nsamples values, while tags and offsets need count entries.
template <class T>
Error BatchFile::fill(std::int64_t count, T* const* outs, const bool* clear, std::int32_t* tags,
                      std::int64_t* offsets) {
    if (count > planned_) count = planned_;
    const std::size_t nch = static_cast<std::size_t>(header_.nchannels);
    const std::int64_t nsamples = header_.nsamples;
    std::vector<T*> rows(nch, nullptr);
    in_.seek(pos_, SEEK_SET);
    std::int64_t at = pos_;
    // The sink points at the storage of rows, so changing its elements redirects the sink for the
    // next event; rows must not be resized.
    RowSink<T> sink{rows.data()};
    for (std::int64_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < nch; ++i) {
            rows[i] = outs[i] != nullptr ? outs[i] + k * nsamples : nullptr;
            if (rows[i] != nullptr && clear[i]) std::fill(rows[i], rows[i] + nsamples, T(0));
        }
        offsets[k] = at;
        Error e = check_event(header_, at);
        if (!e) e = decode_event(in_, header_, sink, at, tags[k]);
        if (e) {
            // Only a file that changed since it was planned gets here.
            e.os_error = in_.os_error();
            damaged_ = true;
            damage_ = e;
            planned_ = 0;
            return e;
        }
    }
    // The position moves only after the whole batch succeeded. A plan of 40 can be taken in parts:
    // filling 25 leaves 15.
    pos_ = at;
    planned_ -= count;
    return Error{};
}

// The template body is visible only here, so other sources can link just these two sample types.
template Error BatchFile::fill<double>(std::int64_t, double* const*, const bool*, std::int32_t*, std::int64_t*);
template Error BatchFile::fill<float>(std::int64_t, float* const*, const bool*, std::int32_t*, std::int64_t*);

}  // namespace lma
}  // namespace ionarc
