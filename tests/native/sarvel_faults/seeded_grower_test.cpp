// The grower's threaded normal estimate: bit-identical to the plain loop
// over the points for any thread count, also when helper threads cannot be
// started, and an allocation failure in a helper comes back as bad_alloc.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sarvel/plane_fit.hpp"
#include "sarvel/seeded_grower.hpp"

using namespace sarvel;

// Fault injection for this test program. While `g_threads_left` is not
// negative, each thread start uses up one and fails once none is left. While
// `g_fail_alloc` is set, operator new throws on every thread but `g_spared`.
namespace {
std::atomic<int> g_threads_left{-1};
std::atomic<bool> g_fail_alloc{false};
std::atomic<std::thread::id> g_spared{};

void* allocate(std::size_t size) {
    if (g_fail_alloc.load() && std::this_thread::get_id() != g_spared.load()) throw std::bad_alloc();
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = g_threads_left.load(); left >= 0;) {
        if (left == 0) return EAGAIN;
        if (g_threads_left.compare_exchange_weak(left, left - 1)) break;
    }
    return real(thread, attr, start, arg);
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Three noisy planes crossing in the unit cube plus loose points: dense
// and sparse stretches, isolated points, and many neighbours each.
void fill_cloud(SeededGrowerSession& s, std::size_t n) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    s.cloud.points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float a = u(gen), b = u(gen), c = 0.5f + noise(gen);
        switch (i % 4) {
            case 0: s.cloud.points[i] = {a, b, c}; break;
            case 1: s.cloud.points[i] = {a, c, b}; break;
            case 2: s.cloud.points[i] = {c, a, b}; break;
            default: s.cloud.points[i] = {a, b, u(gen)}; break;
        }
    }
    s.params.epsilon = 0.0025f;  // searches reach 0.05
    s.build_tree();
}

// The one-thread estimate: every point in index order on the calling thread.
std::vector<Vec3f> one_thread_normals(const SeededGrowerSession& s) {
    std::vector<Vec3f> out;
    NormalScratch scratch;
    for (std::size_t i = 0; i < s.cloud.points.size(); ++i) {
        out.push_back(estimate_point_normal(s.cloud, *s.tree, i, s.params.epsilon, scratch));
    }
    return out;
}

bool same_bits(const std::vector<Vec3f>& a, const std::vector<Vec3f>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Vec3f)) == 0);
}

}  // namespace

TEST(SeededGrowerNormals, AnyThreadCountGivesTheOneThreadEstimateBitForBit) {
    SeededGrowerSession s;
    fill_cloud(s, 6000);
    const std::vector<Vec3f> expected = one_thread_normals(s);
    std::size_t estimated = 0;
    for (const Vec3f& v : expected) estimated += v != Vec3f{0.0f, 0.0f, 1.0f};
    ASSERT_GT(estimated, 5000u);  // the fixture really estimates
    for (std::size_t threads : {0u, 1u, 2u, 3u, 7u, 8u, 64u, 6001u, 100000u}) {
        s.cloud.normals.assign(6000, Vec3f{9.0f, 9.0f, 9.0f});
        s.estimate_normals(threads);
        EXPECT_TRUE(same_bits(s.cloud.normals, expected)) << threads << " threads";
    }
    s.cloud.normals.clear();
    s.estimate_normals();
    EXPECT_TRUE(same_bits(s.cloud.normals, expected)) << "one thread per core";
}

TEST(SeededGrowerNormals, TinyAndEmptyClouds) {
    for (std::size_t n : {0u, 1u, 2u, 5u}) {
        SeededGrowerSession s;
        fill_cloud(s, n);
        s.cloud.normals.assign(3, Vec3f{9.0f, 9.0f, 9.0f});
        s.estimate_normals(8);
        EXPECT_TRUE(same_bits(s.cloud.normals, one_thread_normals(s))) << n << " points";
        EXPECT_EQ(s.cloud.normals.size(), n);
    }
}

TEST(SeededGrowerNormals, HelpersThatCannotStartLeaveTheirShareToTheCaller) {
    SeededGrowerSession s;
    fill_cloud(s, 6000);
    const std::vector<Vec3f> expected = one_thread_normals(s);
    for (int started : {0, 1, 3}) {
        s.cloud.normals.clear();
        g_threads_left = started;
        s.estimate_normals(8);
        const int left = g_threads_left.exchange(-1);
        EXPECT_EQ(left, 0) << "the refusal was never reached";
        EXPECT_TRUE(same_bits(s.cloud.normals, expected)) << started << " helpers started";
    }
}

TEST(SeededGrowerNormals, AllocationFailureInAHelperIsRaisedAfterTheJoin) {
    SeededGrowerSession s;
    fill_cloud(s, 20000);
    // Sizes the normals and this thread's search buffers, so that only the
    // helpers, whose buffers start empty, allocate in the call below.
    s.estimate_normals(1);
    g_spared = std::this_thread::get_id();
    g_fail_alloc = true;
    bool raised = false;
    try {
        s.estimate_normals(4);
    } catch (const std::bad_alloc&) {
        raised = true;
    }
    g_fail_alloc = false;
    EXPECT_TRUE(raised);
}
