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
// Build and run:  g++ -O2 -std=c++20 tools/sbox_search.cpp -o /tmp/sbox_search &&
//                 /tmp/sbox_search [runs] > src/cipher/tables/sbox_networks.h
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "../src/cipher/tables/tables.h"

namespace {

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
    std::mt19937_64& rng;
    bool lookAhead;  // also count functions two gates away when choosing
    Search(std::mt19937_64& r, bool ahead) : rng(r), lookAhead(ahead) {}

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
        std::shuffle(choices.begin(), choices.end(), rng);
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

std::string operand(const Network& net, int i) {
    if (i < 6) return "a" + std::to_string(i + 1);
    if (i == 6) return "ones";
    (void)net;
    return "t" + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 12000;
    std::mt19937_64 rng(46);
    std::printf(
        "// Generated by tools/sbox_search.cpp from the S-box tables; do not edit.\n"
        "//\n"
        "// Bitsliced S-boxes: a1..a6 are the group positions b1..b6 in position\n"
        "// order, y1..y4 the four substitution outputs, least significant bit first;\n"
        "// ones is the all-ones vector. V is any bit vector type with andv, orv,\n"
        "// xorv and andnotv (~a & b).\n"
        "#pragma once\n\nnamespace kavex::networks {\n\n");
    int total = 0;
    for (int g = 0; g < 8; ++g) {
        const auto out = outputs(g);
        Network best;
        std::array<int, 4> bestOuts{};
        std::size_t bestSize = ~std::size_t{0};
        for (int run = 0; run < runs; ++run) {
            // The two ways of choosing find the smallest network for different boxes.
            Search search(rng, run % 2 == 1);
            std::array<int, 4> order = {0, 1, 2, 3};
            std::shuffle(order.begin(), order.end(), rng);
            std::array<int, 4> outs{};
            for (int j : order) outs[j] = search.build(out[j], 0x3F);
            const std::size_t size = liveOrder(search.net, outs).size();
            if (size < bestSize) {
                bestSize = size;
                best = search.net;
                bestOuts = outs;
            }
        }
        const std::vector<int> order = liveOrder(best, bestOuts);
        total += static_cast<int>(order.size());
        std::fprintf(stderr, "S%d: %zu gates\n", g + 1, order.size());
        std::printf("// S%d: %zu gates\ntemplate <class V>\n", g + 1, order.size());
        std::printf("inline void sbox%d(V a1, V a2, V a3, V a4, V a5, V a6, V ones, V& y1, V& y2, V& y3, V& y4) {\n",
                    g + 1);
        std::printf("    (void)ones;\n");
        for (int i : order) {
            const Node& n = best.nodes[i];
            std::printf("    const V t%d = %s(%s, %s);\n", i, opName[n.op], operand(best, n.a).c_str(),
                        operand(best, n.b).c_str());
        }
        for (int j = 0; j < 4; ++j) std::printf("    y%d = %s;\n", j + 1, operand(best, bestOuts[j]).c_str());
        std::printf("}\n\n");
    }
    std::printf("inline constexpr int totalGates = %d;\n\n}  // namespace kavex::networks\n", total);
    std::fprintf(stderr, "total %d\n", total);
}
