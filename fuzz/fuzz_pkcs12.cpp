// The PKCS#12 walk that opens the node's tls.pfx: the structure is checked
// against the limits before anything is derived. The limits are lower than
// the reader's defaults so that a run stays fast; the walk is the same.

#include "dravin/core/errors.hpp"
#include "dravin/hosting/pkcs12_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const dravin::Pkcs12Limits limits{
      .MaxMacIterations = 4096, .MaxIterations = 4096, .MaxTotalIterations = 16384, .MaxKeys = 8,
      .MaxCertificates = 8};
  try {
    const dravin::Pkcs12Contents contents = dravin::Pkcs12Reader::Read({data, size}, limits);
    if (!contents.Certificate) __builtin_trap();
  } catch (const dravin::CryptographicException&) {
  }
  return 0;
}
