// Throughput of a Session over loopback against the raw loopback socket.
//
// Cases (each moves the same number of bytes, best of --runs):
//   raw           one TCP connection, 64 KiB writes, large reads
//   up   N        the application writes N streams (MuxStream async_write of
//                 64 KiB) to a frame-speaking peer that reads and credits
//                 WindowUpdates
//   down N        the peer sends N streams (64 KiB Data frames) that the
//                 application reads through MuxStream (async_read_some into
//                 a buffer; "chunk reads": async_read_chunk, no copy)
// for N = 1 and 64; the ratio is session / raw. Not a test: it prints figures.
//
//   session_bench [--mib N] [--runs N] [--threads N] [--only CASE] [--tune-malloc]
//
// --tune-malloc raises glibc's trim and mmap thresholds first: the session's
// read blocks (and the payload blocks that point into them) come and go
// quickly, and with the default thresholds much of the time goes to the
// page faults of freshly mapped memory.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/session.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace orvelline;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

struct Options {
  std::size_t mib = 1024;
  int runs = 3;
  int threads = 4;
  std::string only;  // run one case (see --help)
  bool tune_malloc = false;
};

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  a.non_blocking(true);
  b.non_blocking(true);
  return {std::move(a), std::move(b)};
}

const std::vector<char>& chunk_bytes() {
  static const std::vector<char> bytes = [] {
    std::vector<char> v(kChunk);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 131);
    return v;
  }();
  return bytes;
}

// ---------------------------------------------------------------------------
// The raw socket.

asio::awaitable<void> raw_case(asio::io_context& io, std::size_t total) {
  auto [a, b] = socket_pair(io);
  auto writer = [&]() -> asio::awaitable<void> {
    const auto& c = chunk_bytes();
    for (std::size_t sent = 0; sent < total; sent += c.size())
      co_await asio::async_write(a, asio::buffer(c), asio::use_awaitable);
    a.shutdown(tcp::socket::shutdown_send);
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
    }
  };
  co_await (writer() && reader());
}

// ---------------------------------------------------------------------------
// The frame-speaking peer.

class Peer {
 public:
  explicit Peer(tcp::socket s) : socket_(std::move(s)), reader_(256 * 1024) {}

  asio::awaitable<void> write_frames(const std::vector<Frame>& frames) {
    std::vector<std::array<std::uint8_t, FRAME_HEADER_LEN>> headers;
    std::vector<asio::const_buffer> bufs;
    headers.reserve(frames.size());
    for (const auto& f : frames) headers.push_back(f.header());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      bufs.emplace_back(headers[i].data(), headers[i].size());
      if (!frames[i].payload.empty()) bufs.emplace_back(frames[i].payload.data(), frames[i].payload.size());
    }
    co_await asio::async_write(socket_, bufs, asio::use_awaitable);
  }

  // Frames as they come, in batches.
  template <typename OnFrame>
  asio::awaitable<void> read_frames(OnFrame on_frame) {
    for (;;) {
      while (auto f = reader_.next()) {
        if (!co_await on_frame(*f)) co_return;
      }
      if (reader_.finished()) co_return;
      if (reader_.buffer().spare_capacity() < 128 * 1024) reader_.buffer().reserve(512 * 1024);
      auto space = reader_.read_space();
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kNoThrow);
      if (ec == asio::error::eof) {
        reader_.end_of_input();
        continue;
      }
      if (ec) co_return;
      reader_.commit(n);
    }
  }

  tcp::socket socket_;
  FrameReader reader_;
};

std::uint32_t stream_id(int i) { return static_cast<std::uint32_t>(2 * i + 2); }

asio::awaitable<void> open_streams(Peer& peer, IncomingReceiver& incoming, int n, std::vector<MuxStream>& out) {
  std::vector<Frame> syns;
  for (int i = 0; i < n; ++i) syns.push_back(Frame::syn(stream_id(i)));
  co_await peer.write_frames(syns);
  for (int i = 0; i < n; ++i) {
    auto s = co_await incoming.recv();
    if (!s) throw std::runtime_error("session ended");
    out.push_back(std::move(*s));
  }
  // The SYN+ACK answers.
  int acks = 0;
  co_await peer.read_frames([&](const Frame&) -> asio::awaitable<bool> { co_return ++acks < n; });
}

// A client session on one end of a socket pair, the frame-speaking peer on
// the other, and the streams the peer has opened.
struct Rig {
  explicit Rig(std::pair<tcp::socket, tcp::socket> ends)
      : session(Session::create(std::move(ends.first), SessionRole::Client)),
        incoming(session.take_incoming_rx()),
        peer(std::move(ends.second)) {}

  asio::awaitable<void> open(int n) { co_await open_streams(peer, incoming, n, streams); }

  Session session;
  IncomingReceiver incoming;
  Peer peer;
  std::vector<MuxStream> streams;
};

// Waits (polling every millisecond) until the spawned tasks counted in
// `left` have all finished.
asio::awaitable<void> until_done(const std::atomic<int>& left) {
  auto ex = co_await asio::this_coro::executor;
  while (left.load() > 0) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Application -> peer.
asio::awaitable<void> up_case(asio::io_context& io, std::size_t total, int n) {
  Rig rig(socket_pair(io));
  co_await rig.open(n);
  Peer& peer = rig.peer;
  std::vector<MuxStream>& streams = rig.streams;

  const std::size_t per_stream = total / n;
  auto writer = [&](MuxStream& s) -> asio::awaitable<void> {
    const auto& c = chunk_bytes();
    for (std::size_t sent = 0; sent < per_stream; sent += c.size())
      co_await asio::async_write(s, asio::buffer(c), asio::use_awaitable);
    co_await s.shutdown();
  };
  auto ex = co_await asio::this_coro::executor;
  std::atomic<int> writers_left{n};
  for (auto& s : streams) {
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await writer(s);
      --writers_left;
    }, asio::detached);
  }
  // The peer reads, credits the windows every MiB, ends at the last FIN.
  std::vector<std::size_t> uncredited(2 * n + 2, 0);
  int fins = 0;
  co_await peer.read_frames([&](const Frame& f) -> asio::awaitable<bool> {
    if (f.has(FrameFlags::FIN)) co_return ++fins < n;
    auto& u = uncredited[f.stream_id];
    u += f.payload.size();
    if (u >= 1024 * 1024) {
      std::vector<Frame> wu{Frame::window_update(f.stream_id, static_cast<std::uint32_t>(u))};
      u = 0;
      co_await peer.write_frames(wu);
    }
    co_return true;
  });
  co_await until_done(writers_left);
}

// Peer -> application (reading with async_read_some into a buffer, or
// taking the received chunks themselves with async_read_chunk).
asio::awaitable<void> down_case(asio::io_context& io, std::size_t total, int n, bool chunks) {
  Rig rig(socket_pair(io));
  co_await rig.open(n);
  Peer& peer = rig.peer;
  std::vector<MuxStream>& streams = rig.streams;

  const Bytes payload = Bytes::copy_from(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk_bytes().data()), kChunk));
  auto sender = [&]() -> asio::awaitable<void> {
    const std::size_t frames = total / kChunk;
    std::vector<Frame> batch;
    for (std::size_t i = 0; i < frames; ++i) {
      batch.push_back(Frame::data(stream_id(static_cast<int>(i % n)), payload));
      if (batch.size() == 32) {
        co_await peer.write_frames(batch);
        batch.clear();
      }
    }
    for (int i = 0; i < n; ++i) batch.push_back(Frame::fin(stream_id(i)));
    co_await peer.write_frames(batch);
  };
  auto ex = co_await asio::this_coro::executor;
  std::atomic<int> readers_left{n};
  for (auto& s : streams) {
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      std::vector<char> buf(kChunk);
      for (;;) {
        if (chunks) {
          auto [ec, b] = co_await s.async_read_chunk(kNoThrow);
          if (ec) break;
        } else {
          auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
          if (ec) break;
        }
      }
      --readers_left;
    }, asio::detached);
  }
  co_await sender();
  co_await until_done(readers_left);
  for (auto& s : streams) co_await s.shutdown();
}

template <typename F>
double mib_per_s(asio::io_context& io, const Options& o, F make_case) {
  const std::size_t total = o.mib * 1024 * 1024;
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(io, make_case(total), asio::use_future).get();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(o.mib) / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tune-malloc") o.tune_malloc = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tune-malloc") {
      --i;
      continue;
    }
    if (a == "--mib") o.mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--runs") o.runs = std::atoi(argv[i + 1]);
    else if (a == "--threads") o.threads = std::atoi(argv[i + 1]);
    else if (a == "--only") o.only = argv[i + 1];
  }
  if (argc > 1 && std::string(argv[1]) == "--help") {
    fmt::print(
        "session_bench [--mib N (1024)] [--runs N (3)] [--threads N (4)] [--only up1|down1|down1c|up64|down64|down64c] "
        "[--tune-malloc]\n");
    return 0;
  }
  if (o.tune_malloc) {
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) threads.emplace_back([&] { io.run(); });

  fmt::print("{} MiB per case, median of {} runs, {} runtime threads{}\n", o.mib, o.runs, o.threads,
             o.tune_malloc ? ", malloc thresholds raised" : "");
  // Each run measures the raw socket right before the case, so that the
  // ratio compares two figures taken under the same load.
  auto raw_run = [&] { return mib_per_s(io, o, [&](std::size_t t) { return raw_case(io, t); }); };
  struct Row {
    const char* key;
    const char* name;
    bool up;
    int streams;
    double aim;
    bool chunks = false;
  };
  const Row rows[] = {
      {"up1", "session up, 1 stream", true, 1, 0.5},
      {"down1", "session down, 1 stream", false, 1, 0.5},
      {"down1c", "  same, chunk reads", false, 1, 0.5, true},
      {"up64", "session up, 64 streams", true, 64, 0.7},
      {"down64", "session down, 64 streams", false, 64, 0.7},
      {"down64c", "  same, chunk reads", false, 64, 0.7, true},
  };
  fmt::print("{:<28} {:>12} {:>12} {:>14}\n", "case", "MiB/s", "raw MiB/s", "ratio (aim)");
  for (const auto& r : rows) {
    if (!o.only.empty() && o.only != r.key) continue;
    std::vector<double> values, raws, ratios;
    for (int i = 0; i < o.runs; ++i) {
      const double raw = raw_run();
      const double v = mib_per_s(io, o, [&](std::size_t t) {
        return r.up ? up_case(io, t, r.streams) : down_case(io, t, r.streams, r.chunks);
      });
      values.push_back(v);
      raws.push_back(raw);
      ratios.push_back(v / raw);
    }
    fmt::print("{:<28} {:>12.0f} {:>12.0f} {:>7.1f}% ({:.0f}%)\n", r.name, median(values), median(raws),
               100.0 * median(ratios), 100 * r.aim);
  }

  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
