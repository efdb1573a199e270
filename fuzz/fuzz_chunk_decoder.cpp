// The chunk reader of the tests (the loopback agent's and every block
// test's view of what the probe ships): frame, CRC, Brotli, header JSON,
// streams and columns. It must refuse bad chunks with its error, never
// crash, and stay within its body limit (set low here).

#include <stdexcept>

#include "support/chunk_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)varnel::testing::DecodeFrame({data, size}, 1 << 20);
  } catch (const std::runtime_error&) {
  }
  try {
    (void)varnel::testing::DecodeBody({data, size});
  } catch (const std::runtime_error&) {
  }
  return 0;
}
