#pragma once
// The sizes a session runs with: its queue capacities, the streams' initial
// send window and how much one socket write gathers. Default-constructed it
// is what the program uses; tests, benchmarks and tools may pass their own.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvelline {

// Initial send window of every stream (the peer's assumption too, so a
// session that talks to a real peer keeps this one).
inline constexpr std::uint32_t INITIAL_STREAM_WINDOW = 16777216;
// Largest send window: increments saturate here.
inline constexpr std::uint32_t MAX_STREAM_WINDOW = 0xffffffffu;

struct SessionConfig {
  // Frames queued by every writer (handle, reader, streams) for the
  // session's writer task; a sender waits while it is full.
  std::size_t frame_channel_capacity = 256;
  // ...and while the frames queued there hold this many bytes (headers
  // included), so that what waits for the socket stays within the block
  // pool instead of faulting fresh pages in.
  std::size_t frame_queue_bytes = 8 * 1024 * 1024;
  // New streams and control messages waiting for the application; the
  // reader waits while either is full (back-pressure on the whole session).
  std::size_t incoming_capacity = 64;
  std::size_t control_capacity = 64;
  // Received chunks waiting for each stream's reader.
  std::size_t stream_data_capacity = 64;
  // Each stream's send window at its start.
  std::uint32_t initial_stream_window = INITIAL_STREAM_WINDOW;
  // One socket write gathers at most this many queued frames / bytes.
  std::size_t max_batch_frames = 64;
  std::size_t max_batch_bytes = 4 * 1024 * 1024;

  // Threads. `io` runs the session's reader and writer with the socket;
  // each stream's users run on `streams[((stream id - 1) / 2) % size]` (so
  // consecutive ids of one side take turns), which its
  // MuxStream::get_executor() gives (the application spawns the stream's
  // relay there). Left empty, both are the process default
  // (set_default_session_threads), else the socket's own executor. Work
  // crosses between them only through the session's channels.
  boost::asio::any_io_executor io;
  std::vector<boost::asio::any_io_executor> streams;
  // Where a stream's users start. False: on its executor of `streams`.
  // True: on `io`, beside the reader and writer, so a short exchange never
  // crosses threads (each hand-over is a wake-up of a sleeping thread); a
  // user that starts to carry bulk moves to its executor of `streams`
  // (MuxStream::bulk_executor()), where it no longer holds up the socket.
  bool streams_start_on_io = false;
};

// The threads of sessions whose config names none: set once at start-up by
// the program, before its first session (an empty `io` or `streams` leaves
// that part on the socket's executor). `start_on_io` is
// SessionConfig::streams_start_on_io of a session that takes these streams.
void set_default_session_threads(boost::asio::any_io_executor io,
                                 std::vector<boost::asio::any_io_executor> streams, bool start_on_io = false);

}  // namespace orvelline
