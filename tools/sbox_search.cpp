// Derives bitsliced gate networks for the eight S-boxes of this cipher from
// its S-box tables and prints src/cipher/tables/sbox_networks.h.
//
// Each output bit is a function of the six group positions b1..b6 as the
// round function addresses the box (row 2*b6 + b1, column 8*b5 + 4*b4 +
// 2*b3 + b2, value written least significant bit first), held as a 64-bit
// truth table. A network is grown by decomposing each output on one input at
// a time (Shannon, or positive or negative Davio expansion, whichever reuses
// most), after first trying to reach the function with one or two gates from
// what is already built. Many randomised runs are made, half of them looking
// two gates ahead when they choose; the smallest network,
// with dead gates pruned, is kept and emitted in depth-first order so that
// few values stay alive at once.
//
// The output depends only on the seed and the run count (the random choices
// come from a generator and a shuffle of this file's own), and temporaries
// are numbered in output order, so a regeneration diffs cleanly.
//
// Regenerate:  cmake --build build --target sbox_networks
// or by hand:  sbox_search [runs per box] [output file]
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../src/cipher/tables/tables.h"

namespace {

constexpr std::uint64_t seed = 46;

// splitmix64: small, and the same on every standard library.
class Random {
public:
    explicit Random(std::uint64_t s) : state_(s) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// Fisher-Yates with our own generator.
template <class T>
void shuffle(std::vector<T>& items, Random& rng) {
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[rng.next() % i]);
}
template <class T, std::size_t N>
void shuffle(std::array<T, N>& items, Random& rng) {
    for (std::size_t i = N; i > 1; --i) std::swap(items[i - 1], items[rng.next() % i]);
}

using Table = std::uint64_t;
constexpr Table ones = ~Table{0};

enum Op { opAnd, opOr, opXor, opAndNot, opInput };
const char* opName[] = {"andv", "orv", "xorv", "andnotv"};

Table apply(int op, Table a, Table b) {
    switch (op) {
        case opAnd: return a & b;
        case opOr: return a | b;
        case opXor: return a ^ b;
        default: return ~a & b;
    }
}

Table variable(int k) {
    Table t = 0;
    for (int w = 0; w < 64; ++w)
        if ((w >> k) & 1) t |= Table{1} << w;
    return t;
}

struct Node {
    int op;
    int a, b;
    Table f;
};

struct Network {
    std::vector<Node> nodes;  // 0..5 inputs a1..a6, 6 the all-ones input
    std::unordered_map<Table, int> index;

    Network() {
        for (int k = 0; k < 6; ++k) input(variable(k));
        input(ones);
    }
    void input(Table f) {
        index[f] = static_cast<int>(nodes.size());
        nodes.push_back({opInput, -1, -1, f});
    }
    int find(Table f) const {
        const auto it = index.find(f);
        return it == index.end() ? -1 : it->second;
    }
    int add(int op, int a, int b) {
        const Table f = apply(op, nodes[a].f, nodes[b].f);
        if (const int known = find(f); known >= 0) return known;
        index[f] = static_cast<int>(nodes.size());
        nodes.push_back({op, a, b, f});
        return static_cast<int>(nodes.size()) - 1;
    }

    // f as one gate of two built functions.
    bool oneGate(Table f, int& op, int& a, int& b) const {
        const int n = static_cast<int>(nodes.size());
        for (int i = 0; i < n; ++i) {
            if (const int j = find(f ^ nodes[i].f); j >= 0) {
                op = opXor, a = i, b = j;
                return true;
            }
        }
        for (int i = 0; i < n; ++i) {
            const Table x = nodes[i].f;
            for (int j = 0; j < n; ++j) {
                const Table y = nodes[j].f;
                if ((x & y) == f) return op = opAnd, a = i, b = j, true;
                if ((x | y) == f) return op = opOr, a = i, b = j, true;
                if ((~x & y) == f) return op = opAndNot, a = i, b = j, true;
            }
        }
        return false;
    }

    // f as a XOR of a built function and a new gate of two built ones.
    bool twoGates(Table f, int& op, int& a, int& b, int& c) const {
        const int n = static_cast<int>(nodes.size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int o = 0; o < 4; ++o) {
                    if (o != opAndNot && j < i) continue;
                    const Table h = apply(o, nodes[i].f, nodes[j].f);
                    if (const int k = find(f ^ h); k >= 0) return op = o, a = i, b = j, c = k, true;
                }
        return false;
    }
};

Table cofactor(Table f, int k, int value) {
    Table r = 0;
    for (int w = 0; w < 64; ++w) {
        const int from = value ? (w | (1 << k)) : (w & ~(1 << k));
        if ((f >> from) & 1) r |= Table{1} << w;
    }
    return r;
}

struct Search {
    Network net;
    Random& rng;
    bool lookAhead;  // also count functions two gates away when choosing
    Search(Random& r, bool ahead) : rng(r), lookAhead(ahead) {}

    int estimate(Table f) const {
        if (net.find(f) >= 0) return 0;
        int op, a, b, c;
        if (net.oneGate(f, op, a, b)) return 1;
        if (!lookAhead) return 3;
        return net.twoGates(f, op, a, b, c) ? 2 : 4;
    }

    int build(Table f, unsigned vars) {
        if (const int known = net.find(f); known >= 0) return known;
        int op, a, b, c;
        if (net.oneGate(f, op, a, b)) return net.add(op, a, b);
        if (net.twoGates(f, op, a, b, c)) return net.add(opXor, net.add(op, a, b), c);

        // Choose the input and the expansion by what they would reuse.
        struct Choice {
            int k, form;
            int score;
        };
        std::vector<Choice> choices;
        for (int k = 0; k < 6; ++k) {
            if (!((vars >> k) & 1)) continue;
            const Table f0 = cofactor(f, k, 0), f1 = cofactor(f, k, 1);
            if (f0 == f1) return build(f, vars & ~(1u << k));
            const Table d = f0 ^ f1;
            const int e0 = estimate(f0), e1 = estimate(f1), ed = estimate(d);
            choices.push_back({k, 0, e0 + e1 + 3});
            choices.push_back({k, 1, e0 + ed + 2});
            choices.push_back({k, 2, e1 + ed + 2});
        }
        shuffle(choices, rng);
        const Choice best = *std::min_element(choices.begin(), choices.end(),
                                              [](const Choice& x, const Choice& y) { return x.score < y.score; });
        const int k = best.k;
        const unsigned rest = vars & ~(1u << k);
        const Table f0 = cofactor(f, k, 0), f1 = cofactor(f, k, 1), d = f0 ^ f1;
        int result;
        if (best.form == 0) {
            const int i0 = build(f0, rest), i1 = build(f1, rest);
            if (const int known = net.find(f); known >= 0) return known;
            if (net.oneGate(f, op, a, b)) return net.add(op, a, b);
            result = net.add(opOr, net.add(opAndNot, k, i0), net.add(opAnd, k, i1));
        } else if (best.form == 1) {
            const int i0 = build(f0, rest), id = build(d, rest);
            if (const int known = net.find(f); known >= 0) return known;
            result = net.add(opXor, i0, net.add(opAnd, k, id));
        } else {
            const int i1 = build(f1, rest), id = build(d, rest);
            if (const int known = net.find(f); known >= 0) return known;
            result = net.add(opXor, i1, net.add(opAndNot, k, id));
        }
        return result;
    }
};

std::array<Table, 4> outputs(int g) {
    std::array<Table, 4> out{};
    for (int w = 0; w < 64; ++w) {
        const int b1 = w & 1, b2 = (w >> 1) & 1, b3 = (w >> 2) & 1, b4 = (w >> 3) & 1, b5 = (w >> 4) & 1,
                  b6 = (w >> 5) & 1;
        const int v = kavex::tables::s[g][32 * b6 + 16 * b1 + 8 * b5 + 4 * b4 + 2 * b3 + b2];
        for (int j = 0; j < 4; ++j)
            if ((v >> j) & 1) out[j] |= Table{1} << w;
    }
    return out;
}

// The live gates in depth-first order from the outputs.
std::vector<int> liveOrder(const Network& net, const std::array<int, 4>& outs) {
    std::vector<int> order;
    std::vector<char> seen(net.nodes.size(), 0);
    std::function<void(int)> visit = [&](int i) {
        if (seen[i] || net.nodes[i].op == opInput) return;
        seen[i] = 1;
        visit(net.nodes[i].a);
        visit(net.nodes[i].b);
        order.push_back(i);
    };
    for (int o : outs) visit(o);
    return order;
}

// Inputs by name, gates by their place in the output.
std::string operand(const std::unordered_map<int, int>& number, int i) {
    if (i < 6) return "a" + std::to_string(i + 1);
    if (i == 6) return "ones";
    return "t" + std::to_string(number.at(i));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 12000;
    FILE* out = argc > 2 ? std::fopen(argv[2], "w") : stdout;
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::fprintf(out,
                 "// Generated by tools/sbox_search.cpp from the S-box tables (seed %llu, %d runs\n"
                 "// per box); do not edit.\n"
                 "//\n"
                 "// Bitsliced S-boxes: a1..a6 are the group positions b1..b6 in position\n"
                 "// order, y1..y4 the four substitution outputs, least significant bit first;\n"
                 "// ones is the all-ones vector. G is the lane traits class of the vector type:\n"
                 "// G::V and the gates G::andv, G::orv, G::xorv and G::andnotv (~a & b).\n"
                 "#pragma once\n\nnamespace kavex::networks {\n\n",
                 static_cast<unsigned long long>(seed), runs);
    // Each box has its own generator, so the boxes can be searched at once
    // and the result still depends on nothing but the seed and the runs.
    struct Found {
        Network net;
        std::array<int, 4> outs{};
        std::vector<int> order;
    };
    std::array<Found, 8> found;
    std::vector<std::thread> threads;
    for (int g = 0; g < 8; ++g)
        threads.emplace_back([g, runs, &found] {
            Random rng(seed + 0x100000001ull * static_cast<std::uint64_t>(g));
            const auto outs = outputs(g);
            std::size_t bestSize = ~std::size_t{0};
            for (int run = 0; run < runs; ++run) {
                // The two ways of choosing find the smallest network for different boxes.
                Search search(rng, run % 2 == 1);
                std::array<int, 4> order = {0, 1, 2, 3};
                shuffle(order, rng);
                std::array<int, 4> built{};
                for (int j : order) built[j] = search.build(outs[j], 0x3F);
                const std::size_t size = liveOrder(search.net, built).size();
                if (size < bestSize) {
                    bestSize = size;
                    found[g].net = search.net;
                    found[g].outs = built;
                }
            }
            found[g].order = liveOrder(found[g].net, found[g].outs);
        });
    for (auto& t : threads) t.join();
    int total = 0;
    for (int g = 0; g < 8; ++g) {
        const Network& best = found[g].net;
        const std::array<int, 4>& bestOuts = found[g].outs;
        const std::vector<int>& order = found[g].order;
        std::unordered_map<int, int> number;
        for (std::size_t k = 0; k < order.size(); ++k) number[order[k]] = static_cast<int>(k + 1);
        total += static_cast<int>(order.size());
        std::fprintf(stderr, "S%d: %zu gates\n", g + 1, order.size());
        std::fprintf(out, "// S%d: %zu gates\ntemplate <class G>\n", g + 1, order.size());
        std::fprintf(out,
                     "inline void sbox%d(typename G::V a1, typename G::V a2, typename G::V a3, typename G::V a4,\n"
                     "                  typename G::V a5, typename G::V a6, typename G::V ones, typename G::V& y1,\n"
                     "                  typename G::V& y2, typename G::V& y3, typename G::V& y4) {\n"
                     "    using V = typename G::V;\n"
                     "    (void)ones;\n",
                     g + 1);
        for (int i : order) {
            const Node& n = best.nodes[i];
            std::fprintf(out, "    const V t%d = G::%s(%s, %s);\n", number[i], opName[n.op],
                         operand(number, n.a).c_str(), operand(number, n.b).c_str());
        }
        for (int j = 0; j < 4; ++j) std::fprintf(out, "    y%d = %s;\n", j + 1, operand(number, bestOuts[j]).c_str());
        std::fprintf(out, "}\n\n");
    }
    std::fprintf(out, "inline constexpr int totalGates = %d;\n\n}  // namespace kavex::networks\n", total);
    std::fprintf(stderr, "total %d\n", total);
    if (out != stdout) std::fclose(out);
    return 0;
}
