/*
 * Builds pairs of old and new byte blocks from one seeded random generator. A segment is first a
 * model, in which code words name other functions by index; the new model is a changed copy of the
 * old one, and rendering then turns indices into addresses. A single inserted function thereby
 * changes words far away from it. The order of the draws fixes the result: one extra draw changes
 * the data made after it.
 */
#include "support/FirmwarePairs.h"

#include <QRandomGenerator>

#include <vector>

namespace patchbench {

namespace {

constexpr uint32_t kLoadAddress = 0x00080000;

// One 32-bit word of code: a plain instruction, a relative call or an absolute address of a function.
struct Word {
    enum Kind { Plain, Call, Literal } kind;
    uint32_t value;  // the instruction, or the index of the function referred to
};

using Function = std::vector<Word>;

struct Model {
    std::vector<Function> codeA;
    QByteArray resource1;
    std::vector<Function> codeB;
    QByteArray resource2;
};

class Builder {
public:
    explicit Builder(uint32_t seed) : gen_(seed) {
        // A small vocabulary of instruction shapes, filled with random register fields.
        for (auto& p : patterns_) {
            p = gen_.generate() & 0xFFF00000u;
        }
    }

    uint32_t bounded(uint32_t n) { return gen_.bounded(n); }

    uint32_t instruction() {
        const uint32_t reg = gen_.bounded(16u);
        const uint32_t imm = gen_.bounded(8u) == 0 ? gen_.bounded(4096u) : gen_.bounded(16u) * 4;
        return patterns_[gen_.bounded(uint32_t(kPatterns))] | (reg << 16) | (gen_.bounded(16u) << 12) | imm;
    }

    Function function(int functionCount) {
        Function f;
        // Gives 8 to 127 words, 67.5 on average, which matches the 68 words per function assumed
        // in code().
        const int words = 8 + int(gen_.bounded(120u));
        for (int i = 0; i < words; ++i) {
            const uint32_t r = gen_.bounded(100u);
            if (r < 8) {
                f.push_back({Word::Call, gen_.bounded(uint32_t(functionCount))});
            } else if (r < 11) {
                f.push_back({Word::Literal, gen_.bounded(uint32_t(functionCount))});
            } else {
                f.push_back({Word::Plain, instruction()});
            }
        }
        return f;
    }

    std::vector<Function> code(int bytes) {
        // For 419430 bytes this gives 1542 functions of about 272 bytes each, so the rendered
        // length only comes near `bytes`.
        const int count = bytes / (4 * 68);
        std::vector<Function> fs;
        for (int i = 0; i < count; ++i) {
            fs.push_back(function(count));
        }
        return fs;
    }

    QByteArray random(int size) {
        QByteArray b(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) {
            b[i] = char(gen_.generate() & 0xFF);
        }
        return b;
    }

    void editFunctions(std::vector<Function>* fs, int count) {
        for (int i = 0; i < count; ++i) {
            // The same function or word may be drawn twice. No function changes its length, so
            // these edits shift nothing.
            Function& f = (*fs)[gen_.bounded(uint32_t(fs->size()))];
            for (int k = 0; k < 4; ++k) {
                f[gen_.bounded(uint32_t(f.size()))] = {Word::Plain, instruction()};
            }
        }
    }

private:
    static constexpr int kPatterns = 96;
    QRandomGenerator gen_;
    uint32_t patterns_[kPatterns];
};

void putWord(QByteArray* out, uint32_t w) {
    for (int i = 0; i < 4; ++i) {
        out->append(char((w >> (8 * i)) & 0xFF));
    }
}

// Lays the functions out from `base`; calls and literals are resolved against the layout.
void renderCode(const std::vector<Function>& fs, uint32_t base, QByteArray* out) {
    // All start addresses are worked out first, because a call may point forward.
    std::vector<uint32_t> start(fs.size());
    uint32_t at = base;
    for (size_t i = 0; i < fs.size(); ++i) {
        start[i] = at;
        at += uint32_t(fs[i].size() * 4);
    }
    for (size_t i = 0; i < fs.size(); ++i) {
        uint32_t here = start[i];
        for (const Word& w : fs[i]) {
            // Computed for plain words too, whose value is an instruction, so the modulo is what
            // keeps the index in range.
            const uint32_t target = start[w.value % fs.size()];
            switch (w.kind) {
                case Word::Plain:
                    putWord(out, w.value);
                    break;
                case Word::Call:
                    // From 0x100 to 0x200 the distance less 8 is 0xF8, giving 0xEB00003E. A
                    // backward distance wraps around, and the mask keeps its low 24 bits.
                    putWord(out, 0xEB000000u | (((target - here - 8) >> 2) & 0x00FFFFFFu));
                    break;
                case Word::Literal:
                    putWord(out, kLoadAddress + target);
                    break;
            }
            here += 4;
        }
    }
}

void padTo(QByteArray* out, int boundary) {
    // The outer modulo adds nothing when the size is already aligned: 5000 grows by 3192 to 8192
    // for a boundary of 4096, and 4096 stays.
    const int pad = (boundary - out->size() % boundary) % boundary;
    out->append(QByteArray(pad, char(0xFF)));
}

QByteArray render(const Model& m, int size) {
    QByteArray out;
    out.reserve(size + 65536);
    renderCode(m.codeA, 0, &out);
    padTo(&out, 4096);
    out += m.resource1;
    padTo(&out, 65536);
    renderCode(m.codeB, uint32_t(out.size()), &out);
    padTo(&out, 4096);
    out += m.resource2;
    if (out.size() < size) {
        out.append(QByteArray(size - out.size(), char(0xFF)));
    }
    // Cuts off what padding or growth added past `size`, so that old and new have equal length.
    out.resize(size);
    return out;
}

}  // namespace

// `size` must be at least 1814, so that codeB gets one function to edit, and small enough for size
// * 40 to fit an int.
Pair firmwarePair(int size, uint32_t seed) {
    Builder b(seed);
    Model old;
    old.codeA = b.code(size * 40 / 100);
    old.resource1 = b.random(size * 15 / 100);
    old.codeB = b.code(size * 15 / 100);
    old.resource2 = b.random(size * 10 / 100);

    Model neu = old;
    const int n = int(neu.codeA.size());
    // With 10 functions, counted from 0, the new ones land at 3 and 7 and the original function 4
    // is dropped, leaving 11.
    neu.codeA.insert(neu.codeA.begin() + n * 3 / 10, b.function(n));
    neu.codeA.insert(neu.codeA.begin() + n * 7 / 10, b.function(n));
    neu.codeA.erase(neu.codeA.begin() + n / 2);
    b.editFunctions(&neu.codeA, 30);
    b.editFunctions(&neu.codeB, 10);
    const int keep = neu.resource1.size() * 6 / 10;
    neu.resource1 = neu.resource1.left(keep) + b.random(neu.resource1.size() - keep + 1000);
    return {render(old, size), render(neu, size)};
}

Pair nearDuplicatePair(int blockSize, uint32_t seed) {
    Builder b(seed);
    const QByteArray x = b.random(blockSize);
    QByteArray xPrime = x;
    for (int i = 0; i < 5; ++i) {
        const int at = int(b.bounded(uint32_t(blockSize)));
        // A position drawn twice is restored, but five is odd, so at least one byte differs in the
        // end.
        xPrime[at] = char(xPrime[at] ^ 0x55);
    }
    const QByteArray filler = b.random(blockSize / 4);
    return {x + filler + xPrime, xPrime + filler + xPrime};
}

QByteArray randomBytes(int size, uint32_t seed) {
    return Builder(seed).random(size);
}

}  // namespace patchbench
