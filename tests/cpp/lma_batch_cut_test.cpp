// A file cut after a batch was planned and before it is filled: the batch
// reader keeps the intact events before the cut and names the record that
// the cut damaged, as found in the file as it is now.
//   lma_batch_cut_test <path> <cut>
// plans every event of <path>, cuts the file to <cut> bytes, fills, and
// prints "filled <n> <offset>... position <next record>" then either "end" or
// "damage <record> <message> (at byte <offset>)".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lma/lma_batch.hpp"
#include "lma/lma_format.hpp"

using namespace ionarc::lma;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    BatchFile file;
    if (file.open(argv[1]).kind != OpenStatus::ok) return 2;
    Error damage;
    const std::int64_t n = file.plan(1 << 20, damage);
    if (n == 0 || ::truncate(argv[1], std::atoll(argv[2])) != 0) return 2;
    const Header& h = file.header();
    const std::size_t nch = static_cast<std::size_t>(h.nchannels), ns = static_cast<std::size_t>(h.nsamples);
    std::vector<double> out(nch * ns * static_cast<std::size_t>(n));
    std::vector<double*> outs(nch);
    std::unique_ptr<bool[]> clear(new bool[nch + 1]());
    for (std::size_t i = 0; i < nch; ++i) outs[i] = out.data() + i * ns * static_cast<std::size_t>(n);
    std::vector<std::int32_t> tags(static_cast<std::size_t>(n));
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(n));
    const std::int64_t filled = file.fill(n, outs.data(), clear.get(), tags.data(), offsets.data(), damage);
    std::printf("filled %lld", static_cast<long long>(filled));
    for (std::int64_t k = 0; k < filled; ++k) std::printf(" %lld", static_cast<long long>(offsets[k]));
    std::printf(" position %lld\n", static_cast<long long>(file.position()));
    if (filled > 0 && damage) return 3;  // the damage waits for the next batch
    // No damage from fill: the next plan finds the record the cut damaged, or
    // the end (nothing left from the plan made before the cut).
    if (!damage && file.plan(1, damage) != 0) return 3;
    if (damage)
        std::printf("damage %lld %s (at byte %lld)\n", static_cast<long long>(damage.record), message(damage).c_str(),
                    static_cast<long long>(damage.offset));
    else
        std::printf("end\n");
    return 0;
}
