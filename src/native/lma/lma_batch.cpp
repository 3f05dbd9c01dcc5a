// Reading the events of an LMA file in batches.
#include "lma/lma_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ionarc {
namespace lma {

namespace {

std::mutex& kept_mutex() {
    static std::mutex* m = new std::mutex();  // never destroyed: used until exit
    return *m;
}
std::vector<Bytes>& kept_windows() {
    static auto* kept = new std::vector<Bytes>();
    return *kept;
}

}  // namespace

Bytes reuse_bytes(std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(kept_mutex());
        auto& kept = kept_windows();
        for (std::size_t k = kept.size(); k-- > 0;) {
            if (kept[k].size() == size) {
                Bytes out = std::move(kept[k]);
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
                return out;
            }
        }
    }
    return Bytes(size);
}

void recycle_bytes(Bytes&& bytes) {
    if (bytes.empty()) return;
    Bytes drop;  // freed outside the lock
    try {
        std::lock_guard<std::mutex> lock(kept_mutex());
        auto& kept = kept_windows();
        if (kept.size() >= kKeptWindows) {
            drop = std::move(kept.front());
            kept.erase(kept.begin());
        }
        kept.push_back(std::move(bytes));
    } catch (...) {  // no room to keep it: freed
    }
}

FdSource::FdSource(int fd, std::int64_t end, std::size_t capacity)
    : fd_(fd), end_(end), buf_(reuse_bytes(capacity)) {}

void FdSource::load(std::int64_t at) {
    win_ = at;
    len_ = 0;
    const std::int64_t left = end_ - at;
    const std::size_t most = capacity();
    const std::size_t want = left < static_cast<std::int64_t>(most) ? static_cast<std::size_t>(left) : most;
    while (len_ < want) {
        const ssize_t r = ::pread(fd_, buf_.data() + len_, want - len_, static_cast<off_t>(at + len_));
        if (r < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            break;
        }
        if (r == 0) break;  // the file got shorter: its end is here
        len_ += static_cast<std::size_t>(r);
    }
    if (len_ < want) end_ = at + static_cast<std::int64_t>(len_);
}

void FdSource::refresh() {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    const std::int64_t now = static_cast<std::int64_t>(st.st_size);
    if (now >= end_) return;
    end_ = now;
    if (win_ + static_cast<std::int64_t>(len_) > end_) len_ = end_ > win_ ? static_cast<std::size_t>(end_ - win_) : 0;
}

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
    recycle_bytes(in_.release_memory());
    in_ = FdSource();
}

OpenStatus BatchFile::open(const std::string& path) {
    close();
    OpenStatus status;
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
    FdSource in(fd, size, window);
    Header h;
    in.limit_reads(kMinWindow);  // the header: the first batch reads its own window
    Error e = read_header(in, h);
    in.limit_reads(SIZE_MAX);
    if (e) {
        e.os_error = in.os_error();
        recycle_bytes(in.release_memory());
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

std::int64_t BatchFile::plan(std::int64_t max_events, Error& damage, bool in_window, std::int64_t max_bytes,
                             bool more, std::vector<std::int64_t>* starts) {
    damage = Error{};
    planned_ = 0;
    if (fd_ < 0) return 0;
    const std::int64_t end_before = in_.end();
    in_.refresh();
    forget_stale_damage(end_before);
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
        const std::int64_t end = std::min(size_, in_.end());
        // Within the window: records are counted while an eighth of it is
        // left past their start (room for the next record, whose size is
        // not known before it is read; a larger one is read again).
        std::int64_t limit = end;
        std::int64_t room = 0;
        if (in_window) {
            const auto window = static_cast<std::int64_t>(in_.capacity());
            in_.cover(pos_, window / 4);
            limit = in_.loaded_end();
            room = window / 8;
        }
        while (n < max_events && at < end && (n == 0 || limit >= end || at + room <= limit)) {
            e = check_event(header_, at);
            if (e) break;
            std::int32_t tag;
            const std::int64_t record = at;
            std::int64_t avail = 0;
            const unsigned char* bytes = in_.held(at, avail);
            const unsigned char* past = bytes != nullptr ? fast_event(bytes, bytes + avail, header_, check, tag) : nullptr;
            if (past != nullptr) {
                at += past - bytes;
                in_.seek(at, SEEK_SET);
            } else {
                in_.seek(at, SEEK_SET);
                e = decode_event(in_, header_, check, at, tag);
                if (e) break;
            }
            if ((n > 0 || more) && max_bytes >= 0 && at - pos_ > max_bytes) {
                at = record;  // the next batch's
                break;
            }
            if (starts != nullptr) starts->push_back(record);
            ++n;
        }
        if (starts != nullptr) starts->push_back(at);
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

std::size_t FdSource::take(std::int64_t from, std::int64_t to, Bytes& into, std::int64_t& base) {
    const std::size_t want = static_cast<std::size_t>(to - from);
    if (from >= win_ && to <= win_ + static_cast<std::int64_t>(len_)) {
        // The window holds them: its memory goes to the caller, with the
        // bytes before `from` that it holds, and the window gets `into`'s.
        if (into.capacity() >= buf_.size()) {
            into.resize(buf_.size());
        } else {
            recycle_bytes(std::move(into));
            into = reuse_bytes(buf_.size());
        }
        buf_.swap(into);
        base = win_;
        const std::size_t held = static_cast<std::size_t>(to - win_);
        len_ = 0;
        win_ = 0;
        return held;
    }
    base = from;
    into.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(fd_, into.data() + got, want - got, static_cast<off_t>(from + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            break;
        }
        if (r == 0) break;  // cut since it was planned
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::size_t BatchFile::take_planned(std::int64_t from, std::int64_t to, Bytes& into,
                                    std::int64_t& base) {
    const std::size_t got = in_.take(from, to, into, base);
    pos_ = to;
    planned_ = 0;
    return got;
}

namespace {

// Rows longer than this are written in place rather than staged.
constexpr std::int64_t kMaxStagedRow = std::int64_t(1) << 16;

// Copy a finished row to its place in a batch array.  Large batches are
// bound by memory traffic: streaming stores write the row without first
// reading the destination's cache lines in.
inline void store_row(void* dst, const void* src, std::size_t bytes) {
    if (bytes == 0) return;  // an empty row may have no storage at all
#if defined(__SSE2__)
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(d) & 15)) & 15;
    if (head > bytes) head = bytes;
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 16; bytes -= 16, d += 16, s += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    }
    std::memcpy(d, s, bytes);
#else
    std::memcpy(dst, src, bytes);
#endif
}

inline void stores_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

template <class T>
std::int64_t BatchFile::fill(std::int64_t count, T* const* outs, const bool* clear, std::int32_t* tags,
                             std::int64_t* offsets, Error& damage) {
    damage = Error{};
    if (count > planned_) count = planned_;
    const std::int64_t end_at_plan = in_.end();
    in_.refresh();  // a file cut since the plan: its bytes are read anew
    const std::size_t nch = static_cast<std::size_t>(header_.nchannels);
    const std::int64_t nsamples = header_.nsamples;
    // Recycled arrays get each event's rows built in a small staging area
    // (zeroed, then the pulses placed, all in cache) and copied out whole.
    // Fresh arrays are zero already: only the pulses are written, in place.
    const bool staged = nsamples <= kMaxStagedRow;
    std::vector<T> stage;
    std::vector<T*> rows(nch, nullptr);
    std::vector<std::size_t> staged_at(nch, SIZE_MAX);
    std::size_t nstaged = 0;
    for (std::size_t i = 0; i < nch; ++i) {
        if (outs[i] != nullptr && clear[i] && staged) staged_at[i] = nstaged++;
    }
    stage.resize(nstaged * static_cast<std::size_t>(nsamples));
    in_.seek(pos_, SEEK_SET);
    std::int64_t at = pos_;
    RowSink<T> sink{rows.data()};
    Error e;
    std::int64_t k = 0;
    for (; k < count; ++k) {
        if (nstaged > 0) std::fill(stage.begin(), stage.end(), T(0));
        for (std::size_t i = 0; i < nch; ++i) {
            if (outs[i] == nullptr) {
                rows[i] = nullptr;
            } else if (staged_at[i] != SIZE_MAX) {
                rows[i] = stage.data() + staged_at[i] * static_cast<std::size_t>(nsamples);
            } else {
                rows[i] = outs[i] + k * nsamples;
                if (clear[i]) std::fill(rows[i], rows[i] + nsamples, T(0));
            }
        }
        if (at >= in_.end()) break;  // cut at a record's start: the file ends here
        offsets[k] = at;
        e = check_event(header_, at);
        if (!e) e = decode_event(in_, header_, sink, at, tags[k]);
        if (e) break;
        for (std::size_t i = 0; i < nch; ++i) {
            if (staged_at[i] != SIZE_MAX) {
                store_row(outs[i] + k * nsamples, rows[i], static_cast<std::size_t>(nsamples) * sizeof(T));
            }
        }
    }
    stores_done();
    return finish_pass(count, k, at, e, end_at_plan, offsets, damage);
}

template std::int64_t BatchFile::fill<double>(std::int64_t, double* const*, const bool*, std::int32_t*,
                                              std::int64_t*, Error&);
template std::int64_t BatchFile::fill<float>(std::int64_t, float* const*, const bool*, std::int32_t*,
                                             std::int64_t*, Error&);

}  // namespace lma
}  // namespace ionarc
