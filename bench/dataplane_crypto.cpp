// The data channel's cryptography alone: sealing and opening 1420-byte
// packets (the adapter's MTU) in place, as the packet pump does, and one full
// handshake (initiation, response, completion). The per-packet figure bounds
// what the pump can move on one core: 1420 bytes / (seal + open) time.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/datachannel.h"

namespace {

using dz::datachannel::Channel;
namespace dc = dz::datachannel;

struct Pair {
    Channel client{Channel::Role::Initiator, 0x01020304, dc::derivePsk("bench", "bench")};
    Channel line{Channel::Role::Responder, 0x01020304, dc::derivePsk("bench", "bench")};

    // Returns false when the handshake did not complete.
    bool handshake(std::int64_t nowMs) {
        std::vector<std::uint8_t> init = client.initiate(nowMs), reply;
        std::size_t len = 0;
        if (line.receive(init.data(), init.size(), nowMs, &len, &reply) != Channel::Event::Reply)
            return false;
        if (client.receive(reply.data(), reply.size(), nowMs, &len, nullptr) !=
            Channel::Event::Established)
            return false;
        std::vector<std::uint8_t> keepAlive = client.tick(nowMs);
        return line.receive(keepAlive.data(), keepAlive.size(), nowMs, &len, nullptr) ==
               Channel::Event::KeepAlive;
    }
};

// One packet sealed by one side and opened by the other, in the same buffer.
void sealOpen(benchmark::State& state, bool upstream) {
    Pair p;
    if (!p.handshake(1000)) {
        state.SkipWithError("handshake failed");
        return;
    }
    Channel& from = upstream ? p.client : p.line;
    Channel& to = upstream ? p.line : p.client;
    std::vector<std::uint8_t> buf(dc::kMaxDatagram);
    for (std::size_t i = dc::kHeaderSize; i < dc::kHeaderSize + dc::kMtu; ++i)
        buf[i] = static_cast<std::uint8_t>(i);
    std::size_t plain = 0;
    for (auto _ : state) {
        const std::size_t n = from.seal(buf.data(), dc::kMtu, 1000);
        if (to.receive(buf.data(), n, 1000, &plain, nullptr) != Channel::Event::Packet) {
            state.SkipWithError("packet dropped");
            break;
        }
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * dc::kMtu);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SealOpen1420Up(benchmark::State& state) {
    sealOpen(state, true);
}
void BM_SealOpen1420Down(benchmark::State& state) {
    sealOpen(state, false);
}

void BM_Seal1420(benchmark::State& state) {
    Pair p;
    if (!p.handshake(1000)) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<std::uint8_t> buf(dc::kMaxDatagram);
    for (auto _ : state) benchmark::DoNotOptimize(p.client.seal(buf.data(), dc::kMtu, 1000));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * dc::kMtu);
}

void BM_Handshake(benchmark::State& state) {
    for (auto _ : state) {
        Pair p;
        if (!p.handshake(1000)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
}

BENCHMARK(BM_SealOpen1420Up);
BENCHMARK(BM_SealOpen1420Down);
BENCHMARK(BM_Seal1420);
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
