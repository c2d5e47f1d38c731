// The pass templates driven directly: flat and element passes give the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_mathv_core.h"

namespace {

// The tests build operand and output descriptors by hand over their own byte buffers, run the same
// operation through two routes and compare the results byte for byte. The packed flag of the
// output, its last initialiser, separates the flat route from the element route, and fresh marks
// results that may take the streaming loops. Descriptors hold raw pointers, so the vectors and
// scratch fields behind them must outlive each pass and must not be resized in between. The
// operations are not symmetric in their operands, so swapped operands show up as wrong values.
struct op_fma3 {
    static inline float apply(float a, float b, float c) { return a * b - c; }
};

// A float operand of n elements with c components at the given stride, filled from seed.
static ko_mathv_operand walked(std::vector<uint8_t> &store, uint32_t n, uint32_t c, uint32_t stride, float seed) {
    // The four spare bytes cover the one-byte shift of the data. With n = 37 and stride 12 the
    // last element ends at byte 445 of 448; c * 4 must not exceed stride.
    store.assign((size_t)n * stride + 4, 0);
    for (uint32_t k = 0; k < n; k++)
        for (uint32_t j = 0; j < c; j++) {
            float f = seed + (float)(k * 7 + j) * 0.37f;
            memcpy(store.data() + 1 + (size_t)k * stride + j * 4, &f, 4);  // odd offset on purpose
        }
    ko_mathv_operand op;
    // Fields not set below stay zero.
    memset(&op, 0, sizeof(op));
    op.type_id = KO_VIEW_MT;
    op.base = KO_FLOAT;
    op.size = n;
    op.data = store.data() + 1;
    op.stride = stride;
    op.components = c;
    return op;
}

// Gathers the values without the padding between elements, so results of different strides can be
// compared with one memcmp.
static std::vector<float> floats_of(const uint8_t *p, uint32_t n, uint32_t c, uint32_t stride) {
    std::vector<float> out;
    for (uint32_t k = 0; k < n; k++)
        for (uint32_t j = 0; j < c; j++) {
            float f;
            memcpy(&f, p + (size_t)k * stride + j * 4, 4);
            out.push_back(f);
        }
    return out;
}

TEST(MathvPasses, ThreeOperandsAgreePackedAndStrided) {
    const uint32_t n = 37, c = 3;
    std::vector<uint8_t> pa, pb, pc, sa, sb, sc;
    ko_mathv_operand packed[3] = {walked(pa, n, c, 12, 1), walked(pb, n, c, 12, -2), walked(pc, n, c, 12, 5)};
    ko_mathv_operand strided[3] = {walked(sa, n, c, 32, 1), walked(sb, n, c, 32, -2), walked(sc, n, c, 32, 5)};
    // The extra byte lets both results start at an odd address too: 37 * 12 + 1 = 445 bytes for
    // the packed one.
    std::vector<uint8_t> flat_out(n * 12 + 1), elem_out(n * 32 + 1);
    ko_mathv_output fo = {flat_out.data() + 1, 12, n, c, true};
    ko_mathv_output eo = {elem_out.data() + 1, 32, n, c, false};
    ko_mathv_component_pass3<float, float, op_fma3>(packed, fo);
    ko_mathv_component_pass3<float, float, op_fma3>(strided, eo);
    std::vector<float> f = floats_of(fo.data, n, c, 12), e = floats_of(eo.data, n, c, 32);
    ASSERT_EQ(f.size(), e.size());
    EXPECT_EQ(memcmp(f.data(), e.data(), f.size() * 4), 0);
    // Agreement alone would not notice both passes being wrong alike, so the first value is also
    // checked by hand: 1 * -2 - 5 = -7.
    float a0 = 1, b0 = -2, c0 = 5;
    EXPECT_EQ(f[0], a0 * b0 - c0);

    // A one-component constant broadcast through the element pass.
    ko_mathv_operand mixed[3] = {packed[0], packed[1], packed[2]};
    // Clearing the operand also sets its stride to 0, so every element and component reads the
    // same constant.
    memset(&mixed[2], 0, sizeof(mixed[2]));
    mixed[2].type_id = LUA_TNUMBER;
    mixed[2].base = KO_FLOAT;
    mixed[2].size = 1;
    mixed[2].components = 1;
    float k = 0.5f;
    memcpy(mixed[2].scratch, &k, 4);
    // The pointer refers to this array slot's own scratch, so it is set only once the operand is
    // in its final place.
    mixed[2].data = (uint8_t *)mixed[2].scratch;
    // This overwrites the first flat result, which f has already copied.
    ko_mathv_component_pass3<float, float, op_fma3>(mixed, fo);
    std::vector<float> m = floats_of(fo.data, n, c, 12), pa_f = floats_of(packed[0].data, n, c, 12),
                       pb_f = floats_of(packed[1].data, n, c, 12);
    for (size_t i = 0; i < m.size(); i++) EXPECT_EQ(m[i], pa_f[i] * pb_f[i] - 0.5f) << i;
}

// Operations that also apply lane by lane, as the arithmetic ones do.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// The template parameter can be a scalar or a vector of lanes, since the body uses nothing but
// operators. Neither division nor subtraction commutes.
struct op_quot {
    static constexpr bool lanes = true;
    template <typename S>
    static inline S apply(S a, S b) { return a / b - a; }
};
struct op_neg {
    static constexpr bool lanes = true;
    template <typename S>
    static inline S apply(S a) { return -a * a; }
};

// Fresh results at sizes across the one that streams, at every element offset from a
// 64-byte boundary, give the bytes of the element pass, with number operands on either
// side; a result overlapping its operand keeps the element order.
template <typename S>
static void check_fresh_results() {
    // The count of values that fills KO_MATHV_STREAM_BYTES exactly; the lengths below sit just
    // under, at and just over it.
    const size_t big = KO_MATHV_STREAM_BYTES / sizeof(S);
    std::vector<size_t> lengths = {33, big - 1, big, big + 1, big + 37};
    // Sixteen values are 64 bytes of float or 128 of double, so the size is a multiple of the
    // alignment, as aligned_alloc wants. The 64 spare values leave space for the largest offset,
    // 7, and the guard value after the result.
    const size_t most = big + 37, room = (most + 64 + 15) & ~(size_t)15;  // whole 64-byte units
    std::vector<S> a(room), b(room);
    for (size_t i = 0; i < room; i++) {
        a[i] = (S)((double)(i % 1001) * 0.37 - 150.0);
        b[i] = (S)((double)(i % 89) * 1.7 - 40.0);
    }
    // Zeros and a tiny divisor bring infinities and NaNs into the comparison. At offset 1, for
    // example, a[3] and b[3] meet as 0 / 0 at result index 2.
    a[3] = (S)0.0, b[3] = (S)0.0, a[5] = -(S)0.0, b[7] = (S)1e-30;
    S *store = (S *)aligned_alloc(64, room * sizeof(S)), *want = (S *)aligned_alloc(64, room * sizeof(S));
    ASSERT_TRUE(store && want);
    S k = (S)2.5;
    for (size_t n : lengths)
        for (size_t off = 0; off < 8; off++) {
            ko_mathv_operand ops[2];
            memset(ops, 0, sizeof(ops));
            for (int j = 0; j < 2; j++) {
                ops[j].type_id = KO_VIEW_MT;
                ops[j].base = sizeof(S) == 4 ? KO_FLOAT : KO_DOUBLE;
                ops[j].size = (uint32_t)n;
                ops[j].stride = sizeof(S);
                ops[j].components = 1;
            }
            // The first operand moves with the offset while the second stays at index 1, so their
            // relative alignment changes too.
            ops[0].data = (uint8_t *)(a.data() + off);
            ops[1].data = (uint8_t *)(b.data() + 1);
            ko_mathv_operand kop = ops[1];
            kop.type_id = LUA_TNUMBER;
            kop.size = 1;
            kop.stride = 0;
            memcpy(kop.scratch, &k, sizeof(S));
            kop.data = (uint8_t *)kop.scratch;
            ko_mathv_output out = {(uint8_t *)(store + off), sizeof(S), (uint32_t)n, 1, true};
            out.fresh = true;
            // the element pass through an unpacked output of the same stride
            ko_mathv_output ref = {(uint8_t *)want, sizeof(S), (uint32_t)n, 1, false};
            // The copies of kop still point at the scratch of kop itself, which lives until the
            // end of this round.
            const ko_mathv_operand forms[3][2] = {{ops[0], ops[1]}, {ops[0], kop}, {kop, ops[0]}};
            for (int f = 0; f < 3; f++) {
                // The fill pattern exposes values the pass skipped as well as writes beyond either
                // end.
                memset(store, 0x5a, room * sizeof(S));
                ko_mathv_component_pass2<S, S, op_quot>(forms[f], out);
                ko_mathv_component_pass2<S, S, op_quot>(forms[f], ref);
                ASSERT_EQ(memcmp(store + off, want, n * sizeof(S)), 0) << "n " << n << " offset " << off << " form " << f;
                // nothing written outside the result
                uint8_t guard[sizeof(S)];
                memset(guard, 0x5a, sizeof(S));
                if (off > 0) {
                    ASSERT_EQ(memcmp(store + off - 1, guard, sizeof(S)), 0) << n << " " << off;
                }
                ASSERT_EQ(memcmp(store + off + n, guard, sizeof(S)), 0) << n << " " << off;
            }
            ko_mathv_component_pass1<S, S, op_neg>(ops, out);
            ko_mathv_component_pass1<S, S, op_neg>(ops, ref);
            ASSERT_EQ(memcmp(store + off, want, n * sizeof(S)), 0) << "unary n " << n << " offset " << off;
        }
    // A result over its operand shifted by one element reads each value after the write
    // before it landed there, as one element at a time would.
    for (size_t n : {big + 9, (size_t)33}) {
        std::vector<S> x(a.begin(), a.begin() + n + 1), y(x);
        // Builds the expected feedback chain: from -150 comes -22500, and from that -506250000. A
        // pass that loaded a block before storing would compute the third value from the old
        // second one, -149.63, and give about -22389.
        for (size_t i = 0; i < n; i++) y[i + 1] = op_neg::apply(y[i]);
        ko_mathv_operand op;
        memset(&op, 0, sizeof(op));
        op.type_id = KO_VIEW_MT;
        op.base = sizeof(S) == 4 ? KO_FLOAT : KO_DOUBLE;
        op.size = (uint32_t)n;
        op.stride = sizeof(S);
        op.components = 1;
        op.data = (uint8_t *)x.data();
        ko_mathv_output out = {(uint8_t *)(x.data() + 1), sizeof(S), (uint32_t)n, 1, true};
        // The result is marked fresh although it overlaps the operand, so the pass must keep the
        // element order in spite of the flag.
        out.fresh = true;
        ko_mathv_component_pass1<S, S, op_neg>(&op, out);
        ASSERT_EQ(memcmp(x.data(), y.data(), (n + 1) * sizeof(S)), 0) << "overlap " << n;
    }
    free(store);
    free(want);
}

#ifdef KO_MATHV_STREAM
// The streaming loops themselves at every length 1..40 and offset 0..7: the scalar head
// up to a 32-byte boundary, the vector body and the scalar tail give each value once.
template <typename S>
static void check_streaming_loops() {
    // Without AVX2 the streaming loops cannot run, and the test passes with nothing checked.
    if (!ko_mathv_have_avx2()) return;
    const size_t room = 40 + 16;
    std::vector<S> a(room), b(room);
    for (size_t i = 0; i < room; i++) a[i] = (S)(i * 0.75 - 9), b[i] = (S)(i % 7 + 0.5);
    // With r aligned, off alone sets the length of the scalar head: a float result at offset 3
    // starts 12 bytes in and needs 5 values to reach byte 32, a double one needs 1.
    alignas(64) S r[room];
    const S k = b[2];
    for (size_t n = 1; n <= 40; n++)
        for (size_t off = 0; off < 8; off++) {
            for (int f = 0; f < 4; f++) {
                for (size_t i = 0; i < room; i++) r[i] = (S)-12345;
                uint8_t *d = (uint8_t *)(r + off);
                // pb has the same offset as the destination, while pa always starts at index 3, so
                // sources both in and out of step with it are loaded.
                const uint8_t *pa = (const uint8_t *)(a.data() + 3), *pb = (const uint8_t *)(b.data() + off);
                const uint8_t *pk = (const uint8_t *)&k;
                // The two flags say which operand is a single constant; pk then points at one
                // value, not at a run of n.
                if (f == 0) ko_mathv_stream2<S, op_quot, false, false>(d, pa, pb, n);
                if (f == 1) ko_mathv_stream2<S, op_quot, false, true>(d, pa, pk, n);
                if (f == 2) ko_mathv_stream2<S, op_quot, true, false>(d, pk, pb, n);
                if (f == 3) ko_mathv_stream1<S, op_neg>(d, pa, n);
                // The whole array is compared, so values before and after the result must still
                // hold -12345.
                for (size_t i = 0; i < room; i++) {
                    S want = (S)-12345;
                    if (i >= off && i < off + n) {
                        // Index i counts from the start of r: at offset 2, i = 5 is the fourth
                        // result and takes a[6] and b[5].
                        S x = f == 2 ? k : a[3 + i - off], y = f == 1 ? k : b[i];
                        want = f == 3 ? op_neg::apply(x) : op_quot::apply(x, y);
                    }
                    ASSERT_EQ(memcmp(&r[i], &want, sizeof(S)), 0) << "n " << n << " offset " << off << " form " << f
                                                                   << " at " << i;
                }
            }
        }
}

TEST(MathvPasses, StreamingLoopsWriteEachValueOnce) {
    check_streaming_loops<float>();
    check_streaming_loops<double>();
}
#endif

TEST(MathvPasses, FreshResultsAgreeWithTheElementPass) {
    check_fresh_results<float>();
    check_fresh_results<double>();
}

}  // namespace
