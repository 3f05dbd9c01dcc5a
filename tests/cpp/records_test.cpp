// Checks of the record interface that Python never sees: the text forms and
// the field-wise sums. Prints one line per failed check; exits 1 if any.
#include <cmath>
#include <cstdio>
#include <string>

#include "coinset/coinset.hpp"

// Builds hits and analyzed hits by hand, converts them to std::string and compares the text
// exactly, then does the same for sums. Mismatches are printed and counted in the shared counter,
// so one run reports them all before main turns the count into the exit code.
static int failures = 0;

static void expect_eq(const std::string &got, const std::string &want, const char *what) {
    if (got != want) {
        std::printf("%s: got [%s], want [%s]\n", what, got.c_str(), want.c_str());
        ++failures;
    }
}

int main() {
    using ionarc::AnalyzedHit;
    using ionarc::Hit;

    AnalyzedHit a{1.0, -0.5, 2.25, 10.0};
    expect_eq(std::string(a), "<AnalyzedHit {'pz': 1.000000, 'px': -0.500000, 'py': 2.250000, 'ke': 10.000000}>",
              "analyzed text");

    // The momenta map and the shared integer are filled, yet must not appear in the text.
    Hit h{12.5, -3.0, 0.0, {{"p", a}}, std::make_shared<const std::int32_t>(4)};
    expect_eq(std::string(h), "<Hit {'t': 12.500000, 'x': -3.000000, 'y': 0.000000}>", "hit text");

    // 1e20 needs all 21 digits, 1e-7 rounds to zero at six decimals, and negative zero keeps its
    // sign.
    Hit big{1e20, 1e-7, -0.0, {}, nullptr};
    expect_eq(std::string(big), "<Hit {'t': 100000000000000000000.000000, 'x': 0.000000, 'y': -0.000000}>",
              "hit text digits");

    Hit huge{-1.7976931348623157e308, NAN, INFINITY, {}, nullptr};
    const std::string text(huge);
    // 309 integer digits, point plus six decimals, minus sign.
    if (text.size() != 309 + 7 + 1 + std::string("<Hit {'t': , 'x': nan, 'y': inf}>").size()) {
        std::printf("largest double: [%s]\n", text.c_str());
        ++failures;
    }

    AnalyzedHit b = a;
    b += AnalyzedHit{0.0, 0.0, 0.0, 0.0};
    expect_eq(std::string(b), std::string(a), "add zeros");
    // Both operands are the same object here.
    b += b;
    expect_eq(std::string(b), "<AnalyzedHit {'pz': 2.000000, 'px': -1.000000, 'py': 4.500000, 'ke': 20.000000}>",
              "add self");
    expect_eq(std::string(a + a), std::string(b), "operator+");

    return failures ? 1 : 0;
}
