// Derives bitsliced gate networks for the eight S-boxes of this cipher from
// its S-box tables and prints src/cipher/tables/sbox_networks.h.
//
// Each output bit is a function of the six group positions b1..b6 as the
// round function addresses the box (row 2*b6 + b1, column 8*b5 + 4*b4 +
// 2*b3 + b2, value written least significant bit first), held as a 64-bit
// truth table.
//
// Method: the four outputs of a box are decomposed along one order of the
// six inputs that they all share, so that at each depth every sub-function
// of every output is a function of the same remaining inputs and gates are
// shared across the four. At each step a function is expanded on the next
// input of the order, by Shannon's multiplexer, the positive or negative
// Davio expansion, or, where one cofactor lies inside the other, an OR or
// AND of the input with a piece that matters only on part of the inputs
// (so any built function that agrees there will do), chosen by what the
// pieces would reuse. Before any expansion the function is looked for among
// what is built, one gate away, or two gates away. Functions are kept up to
// their complement: with AND, OR, XOR and AND-NOT every gate of two values
// in either polarity is one gate, so a complement costs nothing inside the
// network, and an output that comes complemented costs nothing either: the
// bitsliced rounds fold it into the key bits (`complemented` below).
//
// A run draws the order of the inputs, the order of the outputs, how many
// levels follow the shared order before the inputs are chosen freely, and
// the ties. Half of a slice's runs build networks from nothing; the other
// half is a local search on the best so far: one, two or three of its
// outputs are built again, with fresh draws, onto the gates the others
// keep, and the result is kept when it is no larger (so the outputs come to
// fit each other's gates). The smallest network within the depth bound,
// with dead gates pruned, is emitted in depth-first order so that few
// values stay alive at once.
//
// The result depends only on the seed and the run count: each box's runs are
// split into a fixed number of slices, each with its own generator, and the
// best of a box is the smallest of its slices, ties to the lowest slice.
// Temporaries are numbered in output order, so a regeneration diffs cleanly.
// The networks in the tree came from 320000 runs per box (16 slices of
// 20000; about 17 minutes on 15 cores): 395 gates for the eight boxes
// (55 48 51 37 56 51 51 46), the deepest at depth 15; the one-input
// decomposition this replaced, with an inverter at each complemented
// output, levelled off at 507-511 gates.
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
constexpr int slicesPerBox = 16;
// The deepest network the search keeps: the deepest box of the networks
// this method replaced.
constexpr int depthBound = 15;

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
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

private:
    std::uint64_t state_;
};

// Fisher-Yates with our own generator.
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

Table cofactor(Table f, int k, int value) {
    Table r = 0;
    for (int w = 0; w < 64; ++w) {
        const int from = value ? (w | (1 << k)) : (w & ~(1 << k));
        if ((f >> from) & 1) r |= Table{1} << w;
    }
    return r;
}

bool dependsOn(Table f, int k) { return cofactor(f, k, 0) != cofactor(f, k, 1); }

struct Node {
    int op;
    int a, b;
    Table f;
    int depth;
};

// A built value in the polarity asked for: the node, or its complement.
struct Ref {
    int node = -1;
    bool inv = false;
};

// One machine gate on two nodes.
struct Gate {
    int op = opAnd, a = -1, b = -1;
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
        nodes.push_back({opInput, -1, -1, f, 0});
    }
    int size() const { return static_cast<int>(nodes.size()); }
    Table value(Ref r) const { return nodes[r.node].f ^ (r.inv ? ones : 0); }

    bool find(Table f, Ref& r) const {
        if (auto it = index.find(f); it != index.end()) return r = {it->second, false}, true;
        if (auto it = index.find(~f); it != index.end()) return r = {it->second, true}, true;
        return false;
    }
    bool known(Table f) const { return index.count(f) != 0 || index.count(~f) != 0; }

    Ref add(Gate g, Table want) {
        const Table f = apply(g.op, nodes[g.a].f, nodes[g.b].f);
        Ref r;
        if (!find(f, r)) {
            index[f] = size();
            nodes.push_back({g.op, g.a, g.b, f, 1 + std::max(nodes[g.a].depth, nodes[g.b].depth)});
            r = {size() - 1, false};
        }
        r.inv = nodes[r.node].f != want;
        return r;
    }

    // The gate of nodes a and b that gives f or its complement, if any.
    static bool gateOf(Table f, Table x, Table y, int& op, bool& swap) {
        const auto is = [f](Table v) { return v == f || v == ~f; };
        if (is(x ^ y)) return op = opXor, swap = false, true;
        if (is(x & y)) return op = opAnd, swap = false, true;
        if (is(x | y)) return op = opOr, swap = false, true;
        if (is(~x & y)) return op = opAndNot, swap = false, true;
        if (is(x & ~y)) return op = opAndNot, swap = true, true;
        return false;
    }
    Ref combine(Table want, Ref x, Ref y) {
        // A piece that makes the gate pass one side through (or a constant).
        Ref known;
        if (find(want, known)) return known;
        int op = opAnd;
        bool swap = false;
        // Every two-input function of two values in any polarity is one of
        // these gates up to the complement.
        if (!gateOf(want, nodes[x.node].f, nodes[y.node].f, op, swap)) std::abort();
        return add(swap ? Gate{op, y.node, x.node} : Gate{op, x.node, y.node}, want);
    }

    // f, up to its complement, as one gate of built nodes.
    bool oneGate(Table f, Gate& g) const {
        const int n = size();
        for (int i = 0; i < n; ++i) {
            Ref r;
            if (find(f ^ nodes[i].f, r)) return g = {opXor, i, r.node}, true;
        }
        for (int i = 0; i < n; ++i) {
            const Table x = nodes[i].f;
            // Each of AND, OR and AND-NOT needs f or ~f to lie inside or
            // outside x; most nodes fail at once.
            const bool inside = (f & ~x) == 0 || (~f & ~x) == 0, outside = (f & x) == 0 || (~f & x) == 0;
            const bool cover = (x & ~f) == 0 || (x & f) == 0, beyond = (~x & ~f) == 0 || (~x & f) == 0;
            if (!inside && !outside && !cover && !beyond) continue;
            for (int j = 0; j < n; ++j) {
                const Table y = nodes[j].f;
                int op;
                bool swap;
                if (j != i && gateOf(f, x, y, op, swap) && op != opXor)
                    return g = swap ? Gate{op, j, i} : Gate{op, i, j}, true;
            }
        }
        return false;
    }

    // A built node that agrees with f, or with ~f, wherever `care` is set.
    bool findWithin(Table f, Table care, Ref& r) const {
        for (int i = 0; i < size(); ++i) {
            const Table x = nodes[i].f;
            if (((x ^ f) & care) == 0) return r = {i, false}, true;
            if (((~x ^ f) & care) == 0) return r = {i, true}, true;
        }
        return false;
    }
    // Every new gate of two built nodes, with its value, until `take` says
    // it has what it wanted.
    template <class Take>
    bool anyGate(Take take) const {
        const int n = size();
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int o = 0; o < 4; ++o) {
                    if (o != opAndNot && j <= i) continue;
                    if (take(Gate{o, i, j}, apply(o, nodes[i].f, nodes[j].f))) return true;
                }
        return false;
    }

    // Likewise one gate of built nodes away.
    bool oneGateWithin(Table f, Table care, Gate& g, Table& value) const {
        return anyGate([&](Gate candidate, Table h) {
            if (((h ^ f) & care) == 0) return g = candidate, value = h, true;
            if (((~h ^ f) & care) == 0) return g = candidate, value = ~h, true;
            return false;
        });
    }

    // f, up to its complement, as a gate of a built node k and a new gate
    // h of two built nodes: the outer gate is returned with b = -1 for h.
    bool twoGates(Table f, Gate& inner, Gate& outer) const {
        const int n = size();
        // f ^ x_k = h
        if (anyGate([&](Gate candidate, Table h) {
                Ref r;
                if (!find(f ^ h, r)) return false;
                return inner = candidate, outer = {opXor, r.node, -1}, true;
            }))
            return true;
        // f = h & x_k, h | x_k, ~x_k & h, ~h & x_k: h is fixed only where
        // x_k (or its complement) leaves room.
        for (const Table t : {f, ~f}) {
            for (int k = 0; k < n; ++k) {
                const Table x = nodes[k].f;
                struct Need {
                    bool ok;
                    Table mask, want;  // (h & mask) == want
                    int op;
                    bool hFirst;
                };
                const Need needs[] = {
                    {(t & ~x) == 0, x, t, opAnd, true},            // t = h & x
                    {(x & ~t) == 0, ~x, t & ~x, opOr, true},       // t = h | x
                    {(t & x) == 0, ~x, t, opAndNot, false},        // t = ~x & h
                    {(t & ~x) == 0, x, x & ~t, opAndNot, true},    // t = ~h & x
                };
                for (const Need& need : needs) {
                    if (!need.ok) continue;
                    if (anyGate([&](Gate candidate, Table h) {
                            if ((h & need.mask) != need.want) return false;
                            inner = candidate;
                            outer = {need.op, need.hFirst ? -1 : k, need.hFirst ? k : -1};
                            return true;
                        }))
                        return true;
                }
            }
        }
        return false;
    }
    Ref addTwo(Table want, Gate inner, Gate outer) {
        const Table h = apply(inner.op, nodes[inner.a].f, nodes[inner.b].f);
        const Ref hr = add(inner, h);
        if (outer.a == -1) outer.a = hr.node;
        if (outer.b == -1) outer.b = hr.node;
        return add(outer, want);
    }
};

struct Search {
    Network net;
    Random& rng;
    std::array<int, 6> order;  // the inputs in the order the outputs share
    int sharedLevels;          // levels that follow the order; below, free
    bool lookAhead;

    Search(Random& r, const std::array<int, 6>& o, int levels, bool ahead)
        : rng(r), order(o), sharedLevels(levels), lookAhead(ahead) {}

    int estimate(Table f, unsigned vars) const {
        if (net.known(f)) return 0;
        Gate g, h;
        if (net.oneGate(f, g)) return 1;
        if (lookAhead && net.twoGates(f, g, h)) return 2;
        return 2 + __builtin_popcount(vars);
    }

    int estimateWithin(Table f, Table care, unsigned vars) const {
        Ref r;
        Gate g;
        Table value;
        if (net.findWithin(f, care, r)) return 0;
        if (net.oneGateWithin(f, care, g, value)) return 1;
        return estimate(f, vars);
    }

    // A function that agrees with f wherever `care` is set.
    Ref buildWithin(Table f, Table care, unsigned vars, int level) {
        Ref r;
        Gate g;
        Table value;
        if (net.findWithin(f, care, r)) return r;
        if (net.oneGateWithin(f, care, g, value)) return net.add(g, value);
        return build(f, vars, level);
    }

    Ref build(Table f, unsigned vars, int level) {
        Ref r;
        if (net.find(f, r)) return r;
        Gate g, h;
        if (net.oneGate(f, g)) return net.add(g, f);
        if (net.twoGates(f, g, h)) return net.addTwo(f, g, h);
        for (int k = 0; k < 6; ++k)
            if (((vars >> k) & 1) && !dependsOn(f, k)) vars &= ~(1u << k);

        struct Choice {
            int k, form, score;
        };
        std::vector<Choice> choices;
        const auto consider = [&](int k) {
            const unsigned rest = vars & ~(1u << k);
            const Table f0 = cofactor(f, k, 0), f1 = cofactor(f, k, 1), d = f0 ^ f1;
            const int e0 = estimate(f0, rest), e1 = estimate(f1, rest), ed = estimate(d, rest);
            choices.push_back({k, 0, e0 + e1 + 3});
            choices.push_back({k, 1, e0 + ed + 2});
            choices.push_back({k, 2, e1 + ed + 2});
            // One cofactor inside the other: an OR or an AND with the input
            // and a piece that matters only outside (or inside) the smaller.
            if ((f0 & ~f1) == 0 || (f1 & ~f0) == 0) {
                const bool low = (f0 & ~f1) == 0;  // f0 inside f1
                const Table small = low ? f0 : f1, large = low ? f1 : f0;
                choices.push_back({k, 3, (low ? e0 : e1) + estimateWithin(large, ~small, rest) + 2});
                choices.push_back({k, 4, (low ? e1 : e0) + estimateWithin(small, large, rest) + 2});
            }
        };
        while (level < sharedLevels && level < 6 && !((vars >> order[level]) & 1)) ++level;
        if (level < sharedLevels && level < 6) {
            consider(order[level]);
        } else {
            for (int k = 0; k < 6; ++k)
                if ((vars >> k) & 1) consider(k);
        }
        int least = choices[0].score;
        for (const Choice& c : choices) least = std::min(least, c.score);
        std::vector<Choice> best;
        for (const Choice& c : choices)
            if (c.score == least) best.push_back(c);
        const Choice pick = best[static_cast<std::size_t>(rng.below(static_cast<int>(best.size())))];

        const int k = pick.k;
        const unsigned rest = vars & ~(1u << k);
        const Table f0 = cofactor(f, k, 0), f1 = cofactor(f, k, 1), d = f0 ^ f1;
        const Table kv = variable(k);
        const Ref kr{k, false};
        const auto settle = [&]() -> bool {
            if (net.find(f, r)) return true;
            if (net.oneGate(f, g)) return r = net.add(g, f), true;
            return false;
        };
        switch (pick.form) {
            case 0: {
                const Ref r0 = build(f0, rest, level + 1), r1 = build(f1, rest, level + 1);
                if (settle()) return r;
                const Ref low = net.combine(~kv & f0, kr, r0), high = net.combine(kv & f1, kr, r1);
                return net.combine(f, low, high);
            }
            case 1: {
                const Ref r0 = build(f0, rest, level + 1), rd = build(d, rest, level + 1);
                if (settle()) return r;
                return net.combine(f, r0, net.combine(kv & d, kr, rd));
            }
            case 2: {
                const Ref r1 = build(f1, rest, level + 1), rd = build(d, rest, level + 1);
                if (settle()) return r;
                return net.combine(f, r1, net.combine(~kv & d, kr, rd));
            }
            default: {
                // With f0 inside f1 (else the same with k complemented):
                // OR   f = f0 | (k & g), g = f1 outside f0;
                // AND  f = f1 & (k | g), g = f0 inside f1.
                const bool low = (f0 & ~f1) == 0;
                const Table small = low ? f0 : f1, large = low ? f1 : f0, select = low ? kv : ~kv;
                const bool orForm = pick.form == 3;
                const Ref kept = build(orForm ? small : large, rest, level + 1);
                const Ref piece = orForm ? buildWithin(large, ~small, rest, level + 1)
                                         : buildWithin(small, large, rest, level + 1);
                if (settle()) return r;
                const Table g = net.value(piece);
                const Ref inner = net.combine(orForm ? (select & g) : (select | g), kr, piece);
                return net.combine(f, kept, inner);
            }
        }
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

struct Found {
    Network net;
    std::array<int, 4> outs{};
    std::size_t gates = ~std::size_t{0};
    int depth = 0;
    unsigned complemented = 0;
};

// The gates that the outputs in `keep` use, copied into a new network.
Network keepOutputs(const Network& from, const std::array<int, 4>& outs, unsigned keep, std::array<int, 4>& mapped) {
    std::array<int, 4> kept{};
    int count = 0;
    for (int j = 0; j < 4; ++j)
        if ((keep >> j) & 1) kept[count++] = outs[j];
    for (int j = count; j < 4; ++j) kept[j] = kept[0];
    Network to;
    std::unordered_map<int, int> at;
    for (int i = 0; i < 7; ++i) at[i] = i;
    if (count > 0)
        for (int i : liveOrder(from, kept)) {
            const Node& n = from.nodes[i];
            at[i] = to.add({n.op, at[n.a], at[n.b]}, n.f).node;
        }
    for (int j = 0; j < 4; ++j) mapped[j] = (keep >> j) & 1 ? at[outs[j]] : -1;
    return to;
}

// Builds the outputs not in `keep` onto the gates of those in it, with a
// freshly drawn order of inputs and outputs.
Found attempt(const Found& from, unsigned keep, const std::array<Table, 4>& outs, Random& rng, bool ahead) {
    std::array<int, 6> inputs = {0, 1, 2, 3, 4, 5};
    shuffle(inputs, rng);
    const int levels = 2 + rng.below(5);  // 2..6 shared levels
    Search search(rng, inputs, levels, ahead);
    std::array<int, 4> nodes{};
    unsigned complemented = 0;
    if (keep != 0) {
        search.net = keepOutputs(from.net, from.outs, keep, nodes);
        complemented = from.complemented & keep;
    }
    std::array<int, 4> outOrder = {0, 1, 2, 3};
    shuffle(outOrder, rng);
    for (int j : outOrder) {
        if ((keep >> j) & 1) continue;
        // An output may come complemented: the engines fold that into the
        // key bits of the rounds after it.
        const Ref r = search.build(outs[j], 0x3F, 0);
        nodes[j] = r.node;
        if (r.inv) complemented |= 1u << j;
    }
    Found found;
    found.gates = liveOrder(search.net, nodes).size();
    for (int o : nodes) found.depth = std::max(found.depth, search.net.nodes[o].depth);
    found.net = std::move(search.net);
    found.outs = nodes;
    found.complemented = complemented;
    return found;
}

bool better(const Found& a, const Found& b) {
    return a.depth <= depthBound && (a.gates < b.gates || (a.gates == b.gates && a.depth < b.depth));
}

// One slice of a box's runs: half of them networks built from nothing, the
// other half rebuilding one or two outputs of the best so far onto the
// gates of the others, kept when no larger (so the outputs come to fit
// each other's gates).
Found searchSlice(int box, int slice, int runs) {
    Random rng(seed + 0x100000001ull * static_cast<std::uint64_t>(box) + 0x9E37ull * static_cast<std::uint64_t>(slice));
    const auto outs = outputs(box);
    Found best;
    for (int run = 0; run < runs / 2; ++run) {
        Found found = attempt(best, 0, outs, rng, run % 2 == 1);
        if (better(found, best)) best = std::move(found);
    }
    for (int run = runs / 2; run < runs; ++run) {
        // One output, or two, or three (a draw may repeat one).
        unsigned rebuilt = 1u << rng.below(4);
        for (int more = rng.below(3); more > 0; --more) rebuilt |= 1u << rng.below(4);
        Found found = attempt(best, 0xF & ~rebuilt, outs, rng, run % 2 == 1);
        if (found.depth <= depthBound && found.gates <= best.gates) best = std::move(found);
    }
    return best;
}

// Inputs by name, gates by their place in the output.
std::string operand(const std::unordered_map<int, int>& number, int i) {
    // Appended, not added to a literal: g++ 12 warns falsely on the latter.
    std::string name = i < 6 ? "a" : i == 6 ? "ones" : "t";
    if (i != 6) name += std::to_string(i < 6 ? i + 1 : number.at(i));
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 320000;
    FILE* out = argc > 2 ? std::fopen(argv[2], "w") : stdout;
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::array<std::array<Found, slicesPerBox>, 8> slices;
    {
        std::vector<std::thread> threads;
        for (int g = 0; g < 8; ++g)
            for (int s = 0; s < slicesPerBox; ++s)
                threads.emplace_back([g, s, runs, &slices] {
                    slices[g][s] = searchSlice(g, s, (runs + slicesPerBox - 1) / slicesPerBox);
                });
        for (auto& t : threads) t.join();
    }
    std::fprintf(out,
                 "// Generated by tools/sbox_search.cpp from the S-box tables (seed %llu, %d runs\n"
                 "// per box); do not edit.\n"
                 "//\n"
                 "// Bitsliced S-boxes: a1..a6 are the group positions b1..b6 in position\n"
                 "// order, y1..y4 the four substitution outputs, least significant bit first;\n"
                 "// ones is the all-ones vector. G is the lane traits class of the vector type:\n"
                 "// G::V and the gates G::andv, G::orv, G::xorv and G::andnotv (~a & b).\n"
                 "// An output marked in `complemented` comes out complemented.\n"
                 "#pragma once\n\nnamespace kavex::networks {\n\n",
                 static_cast<unsigned long long>(seed), runs);
    int total = 0, deepest = 0;
    std::array<int, 8> gatesOf{}, depthOf{};
    std::array<unsigned, 8> complementedOf{};
    for (int g = 0; g < 8; ++g) {
        const Found* pick = &slices[g][0];
        for (const Found& f : slices[g])
            if (f.gates < pick->gates || (f.gates == pick->gates && f.depth < pick->depth)) pick = &f;
        const Network& best = pick->net;
        const std::vector<int> order = liveOrder(best, pick->outs);
        std::unordered_map<int, int> number;
        for (std::size_t k = 0; k < order.size(); ++k) number[order[k]] = static_cast<int>(k + 1);
        total += static_cast<int>(order.size());
        deepest = std::max(deepest, pick->depth);
        gatesOf[g] = static_cast<int>(order.size());
        depthOf[g] = pick->depth;
        complementedOf[g] = pick->complemented;
        std::fprintf(stderr, "S%d: %zu gates, depth %d\n", g + 1, order.size(), pick->depth);
        std::fprintf(out, "// S%d: %zu gates, depth %d\ntemplate <class G>\n", g + 1, order.size(), pick->depth);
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
        for (int j = 0; j < 4; ++j)
            std::fprintf(out, "    y%d = %s;\n", j + 1, operand(number, pick->outs[j]).c_str());
        std::fprintf(out, "}\n\n");
    }
    std::fprintf(out, "inline constexpr int totalGates = %d;\ninline constexpr int gates[8] = {", total);
    for (int g = 0; g < 8; ++g) std::fprintf(out, "%s%d", g ? ", " : "", gatesOf[g]);
    std::fprintf(out, "};\ninline constexpr int depths[8] = {");
    for (int g = 0; g < 8; ++g) std::fprintf(out, "%s%d", g ? ", " : "", depthOf[g]);
    std::fprintf(out, "};\n// Bit j set: the network gives y(j+1) complemented.\n");
    std::fprintf(out, "inline constexpr unsigned complemented[8] = {");
    for (int g = 0; g < 8; ++g) std::fprintf(out, "%s%u", g ? ", " : "", complementedOf[g]);
    std::fprintf(out, "};\n\n}  // namespace kavex::networks\n");
    std::fprintf(stderr, "total %d, depth %d\n", total, deepest);
    if (out != stdout) std::fclose(out);
    return 0;
}
