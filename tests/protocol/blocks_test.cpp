// The storage blocks behind frames and read buffers: recycled within their
// size class, never while any slice of them is still alive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvelline-protocol/src/frame.hpp"

namespace sessiontest {
namespace {

using orvelline::allocate_block;
using orvelline::Bytes;
using orvelline::BytesMut;
using orvelline::pooled_block_size;

TEST(Blocks, AReleasedBlockServesTheNextRequestOfItsClass) {
  for (std::size_t cls : {std::size_t{4096}, std::size_t{16384}, std::size_t{512 * 1024}, std::size_t{2u << 20}}) {
    SCOPED_TRACE(cls);
    const std::size_t n = pooled_block_size(cls);
    EXPECT_LT(n, cls);
    EXPECT_GT(n, cls - 256);
    const std::uint8_t* first;
    {
      auto block = allocate_block(n);
      first = block.get();
      std::memset(block.get(), 0xab, n);  // the whole size is usable
    }
    auto again = allocate_block(n);
    EXPECT_EQ(again.get(), first);
    // A request of the next class gets another block.
    auto larger = allocate_block(pooled_block_size(2 * cls));
    EXPECT_NE(larger.get(), again.get());
  }
}

TEST(Blocks, SlicesKeepTheirBlockFromBeingHandedOutAgain) {
  const std::size_t n = pooled_block_size(64 * 1024);
  Bytes kept;
  const std::uint8_t* first;
  {
    auto block = allocate_block(n);
    first = block.get();
    std::memset(block.get(), 'k', n);
    kept = Bytes::from_block(std::move(block), n).slice(100, 10);
  }
  // The block lives on in the slice: a new one is somewhere else.
  auto other = allocate_block(n);
  EXPECT_NE(other.get(), first);
  std::memset(other.get(), 'o', n);
  EXPECT_EQ(kept.view(), std::string(10, 'k'));
  // Released by its last slice, the block comes back (the most recently
  // released block first).
  kept.clear();
  other.reset();
  auto newest = allocate_block(n);
  auto oldest = allocate_block(n);
  EXPECT_EQ(oldest.get(), first);
}

TEST(Blocks, ReadBufferBlocksComeBackOnceTheirPayloadsAreReleased) {
  const std::size_t n = pooled_block_size(128 * 1024);
  const std::uint8_t* block;
  {
    BytesMut buf(n);
    block = buf.spare().data();
    std::memset(buf.spare().data(), 'p', 1000);
    buf.commit(1000);
    Bytes payload = buf.split_to(600);
    Bytes rest = buf.freeze();
    EXPECT_EQ(payload.view(), std::string(600, 'p'));
    EXPECT_EQ(rest.size(), 400u);
    EXPECT_TRUE(payload.shares_storage_with(rest));
  }
  BytesMut next(n);
  EXPECT_EQ(next.spare().data(), block);
}

}  // namespace
}  // namespace sessiontest
