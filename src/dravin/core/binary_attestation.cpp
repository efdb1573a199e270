/*
 * Builds a readable text from the three optional values, in which absent and empty ones look the
 * same.
 */
#include "dravin/core/binary_attestation.hpp"

namespace dravin {

std::string BinaryAttestation::ToString() const {
  std::string text = "BinaryAttestation { Sha256 = ";
  text += Sha256.value_or("");
  text += ", Manifest = ";
  text += Manifest.value_or("");
  text += ", Signature = ";
  text += Signature.value_or("");
  text += " }";
  return text;
}

}  // namespace dravin
